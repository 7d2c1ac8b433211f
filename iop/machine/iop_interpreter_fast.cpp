// The fast path of the run loop. Every case mirrors the plain step's rule for the same
// instruction; the differences are only where state lives while the run lasts:
// - the registers are a local copy, so RAM stores through byte pointers cannot make the
//   compiler reload them;
// - an instruction's direct register write is applied after the delayed load that lands
//   at its end, which gives the plain step's "a direct write wins over the landing load"
//   without comparing register numbers;
// - an ALU write to r0 is undone at once, and a landing with no load in flight (a load
//   into r0) goes to a spare slot, r[32];
// - dispatch is threaded: every handler ends in its own fetch and indirect jump (one
//   table for the opcodes, the SPECIAL functions after them), which the host's branch
//   predictor follows far better than one shared switch;
// - the handlers exist in five copies (iop_interpreter_fast_handlers.h): one for
//   instructions in sequence, one for the instruction right after a load (the only one
//   that lands a delayed load), one for the delay slot of a taken branch, one for the
//   delay slot of a branch over a single instruction, one for the word such a branch
//   skips; which copy runs is where the dispatch goes, so that no handler tests a delay
//   flag of its own;
// - a conditional skip of one instruction that only writes a register runs it either
//   way and keeps its result only when the branch fell through, so that the guest's
//   data-dependent branch costs the host no mispredicted jump;
// - a set-on-less-than and the beq/bne against r0 that tests its result run as one.
#include "iop/machine/iop_interpreter_fast.h"

// Keep every handler's own dispatch: merged tails would share one indirect jump again.
// Scheduling before register allocation, minding register pressure, keeps more of the
// run's state in registers along the handlers' paths: fewer spills, fewer moves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-crossjumping", "schedule-insns", "sched-pressure")
#endif

#include <bit>
#include <cstring>

#include "iop/machine/iop_memory.h"

namespace qorv::iop::detail {

static_assert(std::endian::native == std::endian::little, "RAM words are read and written in host order");
static_assert(IopMemory::kRamGuard >> 26 == 0x3F, "the word after RAM leads to a leave in every table");
static_assert(std::has_single_bit(IopMemory::kRamSize), "one mask tells an offset past RAM");

namespace {
constexpr uint32_t kJrRa = 0x03E00008;
constexpr uint32_t kMask = IopMemory::kAddressMask;
constexpr uint32_t kRam = IopMemory::kRamSize;
constexpr uint32_t kNoLoad = 32;

bool overflows(int64_t v) { return v < INT32_MIN || v > INT32_MAX; }
// A byte widened to 32 bits before the caller shifts it: hidden from the optimiser,
// which would otherwise shift the byte register and then mask the result to widen it.
uint32_t byteAt(const uint8_t* at) {
    uint32_t v = *at;
    __asm__("" : "+r"(v));
    return v;
}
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
    // p is as wide as a host address, so that a fetch indexes RAM by it as it is.
    uint32_t seg = cpu.pc & ~kMask;
    uint64_t p = cpu.pc & kMask;
    uint32_t hi = cpu.hi, lo = cpu.lo, noted = cpu.branchTarget;
    // ldReg is the register of the load in flight, kNoLoad when none; staleReg and ldVal
    // are what the context keeps of the last load once it landed.
    uint32_t ldReg = cpu.loadDelayPending ? cpu.loadDelayReg : kNoLoad, staleReg = cpu.loadDelayReg;
    uint32_t ldVal = cpu.loadDelayValue;
    bool inDelay = false;  // read only when the run stops
    uint32_t skipTaken = 0;  // in the SKIP copy: 1 when the branch was taken
    uint64_t left = limit;  // instructions still allowed, the one at pc included
    uint32_t insn = 0;

    auto storeDone = [&](uint32_t phys) {
        memory.checkCode(phys);
    };

// One handler table per copy of the handlers (SEQ: in sequence, SLOT: in a taken
// branch's delay slot, SKIP: in the delay slot of a branch to the word after the next)
// and per field: the opcodes, and the SPECIAL functions.
#define SEQ(name) name
#define LOADED(name) name##_loaded
#define SLOT(name) name##_slot
#define SKIP(name) name##_skip
#define SHADOW(name) name##_shadow
#define OP_TABLE(H, L)                                                                                \
    {                                                                                                 \
        &&H(special), &&H(regimm), &&H(j),    &&H(jal),   &&H(beq),  &&H(bne),  &&H(blez), &&H(bgtz), \
        &&H(addi),    &&H(addiu),  &&H(slti), &&H(sltiu), &&H(andi), &&H(ori),  &&H(xori), &&H(lui),  \
        &&L,          &&L,         &&L,       &&L,        &&L,       &&L,       &&L,       &&L,        \
        &&L,          &&L,         &&L,       &&L,        &&L,       &&L,       &&L,       &&L,        \
        &&H(lb),      &&H(lh),     &&H(lwl),  &&H(lw),    &&H(lbu),  &&H(lhu),  &&H(lwr),  &&L,        \
        &&H(sb),      &&H(sh),     &&H(swl),  &&H(sw),    &&L,       &&L,       &&H(swr),  &&L,        \
        &&L,          &&L,         &&L,       &&L,        &&L,       &&L,       &&L,       &&L,        \
        &&L,          &&L,         &&L,       &&L,        &&L,       &&L,       &&L,       &&L,        \
    }
// SYSCALL, BREAK and the reserved functions leave.
#define SPECIAL_TABLE(H, L)                                                                          \
    {                                                                                                \
        &&H(sll),  &&L,        &&H(srl), &&H(sra),   &&H(sllv), &&L,      &&H(srlv), &&H(srav),      \
        &&H(jr),   &&H(jalr),  &&L,      &&L,        &&L,       &&L,      &&L,       &&L,            \
        &&H(mfhi), &&H(mthi),  &&H(mflo), &&H(mtlo), &&L,       &&L,      &&L,       &&L,            \
        &&H(mult), &&H(multu), &&H(div), &&H(divu),  &&L,       &&L,      &&L,       &&L,            \
        &&H(add),  &&H(addu),  &&H(sub), &&H(subu),  &&H(and_), &&H(or_), &&H(xor_), &&H(nor),       \
        &&L,       &&L,        &&H(slt), &&H(sltu),  &&L,       &&L,      &&L,       &&L,            \
        &&L,       &&L,        &&L,      &&L,        &&L,       &&L,      &&L,       &&L,            \
        &&L,       &&L,        &&L,      &&L,        &&L,       &&L,      &&L,       &&L,            \
    }
// All the tables are one array, whose address the run keeps in a register: each
// dispatch then indexes it at a constant offset instead of first forming the address of
// its table, as it would for separate tables in position-independent code. A table is a
// row of it (not an offset pointer), which lets the compiler fold the row into the
// load's displacement rather than add it to the index.
#define NONE &&shadow_none
#define NONE8 NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE
    static const void* const kTables[10][64] = {
        OP_TABLE(SEQ, leave),
        SPECIAL_TABLE(SEQ, leave),
        OP_TABLE(LOADED, leave),
        SPECIAL_TABLE(LOADED, leave),
        OP_TABLE(SLOT, leave_slot),
        SPECIAL_TABLE(SLOT, leave_slot),
        OP_TABLE(SKIP, leave_skip),
        SPECIAL_TABLE(SKIP, leave_skip),
        // The SHADOW copy's: only the words that do nothing but write a register (ADD,
        // ADDI and SUB among them: one that overflows goes on as in sequence before it
        // changes anything, where the step raises its exception when the branch fell
        // through).
        {
            &&SHADOW(special), NONE, NONE, NONE, NONE, NONE, NONE, NONE,
            &&SHADOW(addi), &&SHADOW(addiu), &&SHADOW(slti), &&SHADOW(sltiu), &&SHADOW(andi), &&SHADOW(ori), &&SHADOW(xori), &&SHADOW(lui),
            NONE8, NONE8, NONE8, NONE8, NONE8, NONE8,
        },
        {
            &&SHADOW(sll), NONE, &&SHADOW(srl), &&SHADOW(sra), &&SHADOW(sllv), NONE, &&SHADOW(srlv), &&SHADOW(srav),
            NONE8,
            &&SHADOW(mfhi), NONE, &&SHADOW(mflo), NONE, NONE, NONE, NONE, NONE,
            NONE8,
            &&SHADOW(add), &&SHADOW(addu), &&SHADOW(sub), &&SHADOW(subu), &&SHADOW(and_), &&SHADOW(or_), &&SHADOW(xor_), &&SHADOW(nor),
            NONE, NONE, &&SHADOW(slt), &&SHADOW(sltu), NONE, NONE, NONE, NONE,
            NONE8, NONE8,
        },
    };
    // Hidden from the optimiser, which would otherwise form the address anew at each use.
    const void* const(*tables)[64] = kTables;
    __asm__("" : "+r"(tables));
#define kOps (tables[0])
#define kSpecial (tables[1])
#define kOpsLoaded (tables[2])
#define kSpecialLoaded (tables[3])
#define kOpsSlot (tables[4])
#define kSpecialSlot (tables[5])
#define kOpsSkip (tables[6])
#define kSpecialSkip (tables[7])
#define kOpsShadow (tables[8])
#define kSpecialShadow (tables[9])
#undef NONE8
#undef NONE
#undef OP_TABLE
#undef SPECIAL_TABLE

// rt and rd come from the word's bytes in RAM, which hold the instruction being run
// (INSN_AT past pc: the SHADOW copy runs the word after): a byte load and at most one
// shift or mask, where the fetched word would need a copy, a shift and a mask.
#define INSN_AT 0
#define RS ((insn >> 21) & 31)
#define RT (ram[p + INSN_AT + 2] & 31u)
#define RD (byteAt(ram + p + INSN_AT + 1) >> 3)
#define SHAMT ((insn >> 6) & 31)
#define IMM (insn & 0xFFFF)
#define SIMM static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn)))
#define PC static_cast<uint32_t>(seg | p)
#define BRANCH_TARGET (PC + 4 + (SIMM << 2))
// Fetches at pc and goes to its handler in `table` (kOps, or kOpsLoaded right after a
// load).
#define FETCH_FROM(table)               \
    do {                                \
        std::memcpy(&insn, ram + p, 4); \
        goto* (table)[insn >> 26];      \
    } while (0)
#define FETCH() FETCH_FROM(kOps)
// Counts the instruction that retired, then fetches at `where`. RAM's size is a power
// of two, so one test of the offset's bits finds it misaligned or past RAM.
#define JUMP_TO_VIA(where, table)                    \
    do {                                             \
        const uint32_t to_ = (where);                \
        seg = to_ & ~kMask;                          \
        p = to_ & kMask;                             \
        if (--left == 0) goto leave;                 \
        if (to_ & (kMask & ~(kRam - 4))) goto leave; \
        FETCH_FROM(table);                           \
    } while (0)
#define JUMP_TO(where) JUMP_TO_VIA(where, kOps)
// The delayed load in flight lands at the end of the instruction after the load, before
// that instruction's own direct write, which therefore wins. Only the LOADED copy runs
// an instruction with a load in flight (every load goes on through kOpsLoaded, and no
// other copy is entered with one), so LAND does nothing in the others.
#define LAND_NOW()        \
    do {                  \
        r[ldReg] = ldVal; \
        ldReg = kNoLoad;  \
    } while (0)
// An instruction's direct register write, after the landing.
#define WRITE(dst, value) \
    do {                  \
        LAND();           \
        r[dst] = value;   \
        r[0] = 0;         \
    } while (0)
#define RETIRE(dst, value)           \
    do {                             \
        const uint32_t v_ = (value); \
        const uint32_t d_ = (dst);   \
        WRITE(d_, v_);               \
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
        NEXT_LOADED();                 \
    } while (0)
    {
        const bool startsInSlot = cpu.inDelaySlot != 0;
        // Only the copy for the word after a load lands one, and it runs in sequence (a
        // branch lands the load before its slot): the step takes a slot with one in
        // flight, which only a loaded state holds.
        if (startsInSlot && ldReg != kNoLoad) return 0;
        if ((p & 3) || p >= kRam) {
            inDelay = startsInSlot;
            goto leave;
        }
        std::memcpy(&insn, ram + p, 4);
        if (startsInSlot) goto* kOpsSlot[insn >> 26];
        if (ldReg != kNoLoad) goto* kOpsLoaded[insn >> 26];
        goto* kOps[insn >> 26];
    }

// The copy for instructions in sequence. NEXT counts the instruction that retired and
// goes on to the next word, which stays aligned; past RAM's last word it is the memory's
// guard (IopMemory::kRamGuard), a reserved opcode, whose handler in every table leaves.
// The looks at the word after the current one (a nop slot, the branch after a compare,
// the word a skip jumps over) need no test of RAM's end either: the guard is none of
// those.
#define H SEQ
#define kSpecialTable kSpecial
#define DECLINE() goto leave
#define LAND() static_cast<void>(0)
#define NEXT_IN_SEQUENCE_VIA(table)  \
    do {                             \
        noted = 0;                   \
        p += 4;                      \
        if (--left == 0) goto leave; \
        FETCH_FROM(table);           \
    } while (0)
#define NEXT_IN_SEQUENCE() NEXT_IN_SEQUENCE_VIA(kOps)
#define NEXT NEXT_IN_SEQUENCE
#define NEXT_LOADED() NEXT_IN_SEQUENCE_VIA(kOpsLoaded)
// Counts the branch that retired and goes on to its delay slot through `table`; `taken`
// is what the context keeps of it if the run stops there.
#define ENTER_SLOT(taken, table)                      \
    do {                                              \
        p += 4;                                       \
        if (--left == 0) {                            \
            inDelay = (taken);                        \
            goto leave;                               \
        }                                             \
        std::memcpy(&insn, ram + p, 4);               \
        const void* const* const table_ = (table);    \
        goto* table_[insn >> 26];                     \
    } while (0)
// The same when the budget has room for the slot past the branch, `word` being the
// slot's word already read: the run cannot stop between the two.
#define ENTER_SLOT_WITH_ROOM(word, table)          \
    do {                                           \
        p += 4;                                    \
        --left;                                    \
        insn = (word);                             \
        const void* const* const table_ = (table); \
        goto* table_[insn >> 26];                  \
    } while (0)
// A nop in the delay slot (or after a branch not taken) retires with its branch: the
// pair costs one dispatch. Any other slot of a taken branch goes to the SLOT copy, and
// that of a branch to the word after the next to the SKIP copy, taken or not.
#define RETIRE_BRANCH_SEQ(link, linkValue, cond, where)       \
    do {                                                      \
        const bool bc_ = (cond);                              \
        const uint32_t bw_ = (where);                         \
        LINK_AND_LAND(link, linkValue);                       \
        if (bw_ == PC + 12) SKIP_ONE(bc_, bw_);               \
        if (left >= 2) {                                      \
            const uint32_t bs_ = load32(ram + p + 4);         \
            if (bs_ == 0) {                                   \
                --left;                                       \
                noted = bc_ ? bw_ : 0;                        \
                JUMP_TO(bc_ ? bw_ : PC + 8);                  \
            }                                                 \
            noted = bw_;                                      \
            ENTER_SLOT_WITH_ROOM(bs_, bc_ ? kOpsSlot : kOps); \
        }                                                     \
        noted = bw_;                                          \
        ENTER_SLOT(bc_, bc_ ? kOpsSlot : kOps);               \
    } while (0)
// The landing at a branch's end, then its link (none when `link` is r0, which stays 0).
#define LINK_AND_LAND(link, linkValue) \
    do {                               \
        const uint32_t l_ = (link);    \
        LAND();                        \
        if (l_) r[l_] = (linkValue);   \
    } while (0)
// A branch to the word after the next: its slot goes to the SKIP copy, taken or not.
#define SKIP_ONE(c, w)                                \
    do {                                              \
        skipTaken = (c) ? 1 : 0;                      \
        noted = (w);                                  \
        if (left >= 2) {                              \
            const uint32_t ks_ = load32(ram + p + 4); \
            if (ks_ == 0) {                           \
                --left;                               \
                p += 4;                               \
                goto skip_after_nop;                  \
            }                                         \
            ENTER_SLOT_WITH_ROOM(ks_, kOpsSkip);      \
        }                                             \
        ENTER_SLOT(c, kOpsSkip);                      \
    } while (0)
// A branch relative to its pc, the same as RETIRE_BRANCH_SEQ with that target: its
// offset tells a skip of one instruction at once, and past a nop slot a target in RAM,
// counted from the branch's RAM offset, keeps the segment and is aligned, so that the
// jump needs no test of its own (the word after the nop is at most RAM's guard).
#define RETIRE_BRANCH_REL_SEQ(link, linkValue, cond) \
    do {                                             \
        const bool rc_ = (cond);                     \
        LINK_AND_LAND(link, linkValue);              \
        BRANCH_REL_LANDED(rc_);                      \
    } while (0)
#define BRANCH_REL_LANDED(c) BRANCH_REL_LANDED_WITH(c, false)
// `room`: the caller knows there is room for the slot.
#define BRANCH_REL_LANDED_WITH(c, room)                       \
    do {                                                      \
        if (IMM == 2) SKIP_ONE(c, PC + 12);                   \
        if ((room) || left >= 2) {                            \
            const uint32_t rs_ = load32(ram + p + 4);         \
            if (rs_ == 0) {                                   \
                const uint32_t tp_ = p + 4 + (SIMM << 2);     \
                if (tp_ < kRam) {                             \
                    left -= 2;                                \
                    noted = (c) ? seg | tp_ : 0;              \
                    p = (c) ? tp_ : p + 8;                    \
                    if (left == 0) goto leave;                \
                    FETCH();                                  \
                }                                             \
                --left;                                       \
                noted = (c) ? BRANCH_TARGET : 0;              \
                JUMP_TO((c) ? BRANCH_TARGET : PC + 8);        \
            }                                                 \
            noted = BRANCH_TARGET;                            \
            ENTER_SLOT_WITH_ROOM(rs_, (c) ? kOpsSlot : kOps); \
        }                                                     \
        noted = BRANCH_TARGET;                                \
        ENTER_SLOT(c, (c) ? kOpsSlot : kOps);                 \
    } while (0)
#define RETIRE_BRANCH RETIRE_BRANCH_SEQ
#define RETIRE_BRANCH_REL RETIRE_BRANCH_REL_SEQ
// gcc's compare and branch: a set-on-less-than whose result the next word, a beq or bne
// against r0, tests. When no stop can fall between the two (the budget, RAM's end; the
// compare stores nothing), the branch runs at once on the value just made, without a
// dispatch of its own or a read of the register back.
#define RETIRE_TEST_SEQ(dst, value)                                                     \
    do {                                                                                \
        const uint32_t tv_ = (value);                                                   \
        const uint32_t td_ = (dst);                                                     \
        WRITE(td_, tv_);                                                                \
        /* room for the branch and its slot: the branch needs no test of its own */    \
        if (left >= 3) {                                                                \
            const uint32_t tw_ = load32(ram + p + 4);                                   \
            /* beq or bne (opcodes 4, 5) with rs the compare's destination and rt r0 */ \
            if (((tw_ ^ td_ << 21) & 0xFBFF0000u) == 0x10000000u) {                     \
                --left;                                                                 \
                p += 4;                                                                 \
                insn = tw_;                                                             \
                /* the register as the branch reads it: 0 for a compare into r0; the */ \
                /* compare's write landed any load in flight */                        \
                const uint32_t tr_ = r[td_];                                            \
                const bool tc_ = (tw_ >> 26 & 1) ? tr_ != 0 : tr_ == 0;                 \
                BRANCH_REL_LANDED_WITH(tc_, true);                                      \
            }                                                                           \
        }                                                                               \
        NEXT();                                                                         \
    } while (0)
#define RETIRE_TEST RETIRE_TEST_SEQ
#include "iop/machine/iop_interpreter_fast_handlers.h"

// The copy for the instruction right after a load, in sequence: the SEQ copy's but for
// the landing at its end.
#define H LOADED
#define kSpecialTable kSpecialLoaded
#define DECLINE() goto leave
#define LAND LAND_NOW
#define NEXT NEXT_IN_SEQUENCE
#define NEXT_LOADED() NEXT_IN_SEQUENCE_VIA(kOpsLoaded)
#define RETIRE_BRANCH RETIRE_BRANCH_SEQ
#define RETIRE_BRANCH_REL RETIRE_BRANCH_REL_SEQ
#define RETIRE_TEST RETIRE_TEST_SEQ
#include "iop/machine/iop_interpreter_fast_handlers.h"

// The copy for the delay slot of a taken branch: each instruction goes on to the noted
// target, and one it declines leaves the context in the slot. A branch in the slot
// writes its link but does not branch.
#define H SLOT
#define kSpecialTable kSpecialSlot
#define DECLINE() goto leave_slot
#define LAND() static_cast<void>(0)
// A target in the slot's segment needs only its offset tested: noted - seg is that
// offset then, and past RAM's end (2^29 and more) for a target in any other segment.
#define JUMP_TO_NOTED_VIA(table)                          \
    do {                                                  \
        const uint32_t np_ = noted - seg;                 \
        if (np_ & ~(kRam - 4)) JUMP_TO_VIA(noted, table); \
        p = np_;                                          \
        if (--left == 0) goto leave;                      \
        FETCH_FROM(table);                                \
    } while (0)
#define NEXT() JUMP_TO_NOTED_VIA(kOps)
#define NEXT_LOADED() JUMP_TO_NOTED_VIA(kOpsLoaded)
#define RETIRE_BRANCH_SLOT(link, linkValue, cond, where) \
    do {                                            \
        static_cast<void>(cond);                    \
        static_cast<void>(where);                   \
        LINK_AND_LAND(link, linkValue);             \
        JUMP_TO_NOTED_VIA(kOps);                    \
    } while (0)
#define RETIRE_BRANCH RETIRE_BRANCH_SLOT
#define RETIRE_BRANCH_REL(link, linkValue, cond) RETIRE_BRANCH_SLOT(link, linkValue, cond, 0)
#define RETIRE_TEST RETIRE
#include "iop/machine/iop_interpreter_fast_handlers.h"

// The copy for the delay slot of a branch whose target is the word after the next, the
// guest's way to skip one instruction on a condition. That instruction, when it only
// writes a register, is run whichever way the branch went, its result going to the
// spare slot r[32] when the branch was taken: the host's path is then the same either
// way, with no jump to mispredict on the guest's data. Anything else (a load in the
// slot, the budget's end, another kind of instruction) goes on as the SEQ or SLOT copy
// would, or as the LOADED copy after a load.
#define H SKIP
#define kSpecialTable kSpecialSkip
#define DECLINE() goto leave_skip
#define LAND() static_cast<void>(0)
#define NEXT()                            \
    do {                                  \
        if (left >= 2) {                  \
            insn = load32(ram + p + 4);   \
            goto* kOpsShadow[insn >> 26]; \
        }                                 \
        goto shadow_none;                 \
    } while (0)
// A load in the slot goes on with the word it skips or its target, either in flight.
#define NEXT_LOADED() goto shadow_none_loaded
// A branch in this slot branches only when the first one was not taken.
#define RETIRE_BRANCH(link, linkValue, cond, where)                      \
    do {                                                                 \
        if (skipTaken) RETIRE_BRANCH_SLOT(link, linkValue, cond, where); \
        RETIRE_BRANCH_SEQ(link, linkValue, cond, where);                 \
    } while (0)
#define RETIRE_BRANCH_REL(link, linkValue, cond)                     \
    do {                                                             \
        if (skipTaken) RETIRE_BRANCH_SLOT(link, linkValue, cond, 0); \
        RETIRE_BRANCH_REL_SEQ(link, linkValue, cond);                \
    } while (0)
#define RETIRE_TEST RETIRE
// A nop in the slot (pc at it, not yet counted) lands nothing and writes nothing.
skip_after_nop:
    NEXT();
#include "iop/machine/iop_interpreter_fast_handlers.h"

// The copy for the word a skip of one instruction jumps over, reached from the SKIP
// copy's NEXT with no load in flight and room for both words: its tables lead only to
// the handlers that just write a register from registers, HI/LO or the immediate, which
// write to the spare slot r[32] when the branch was taken; every other word goes on as
// the SEQ or SLOT copy would (shadow_none), before it changes anything.
#undef RETIRE
#undef RETIRE_LOAD
#undef RETIRE_NONE
#define H SHADOW
#undef INSN_AT
#define INSN_AT 4
#define kSpecialTable kSpecialShadow
#define DECLINE() goto shadow_none
#define NEXT() goto shadow_none
#define RETIRE_BRANCH(link, linkValue, cond, where) goto shadow_none
#define RETIRE_BRANCH_REL(link, linkValue, cond) goto shadow_none
#define RETIRE_NONE() goto shadow_none
#define RETIRE_LOAD(value) goto shadow_none
#define RETIRE(dst, value)                                                              \
    do {                                                                                \
        const uint32_t v_ = (value);                                                    \
        const uint32_t d_ = (dst);                                                      \
        /* hidden from the optimiser, which would otherwise split the path on it */    \
        uint32_t t_ = skipTaken;                                                        \
        __asm__("" : "+r"(t_));                                                         \
        const uint32_t m_ = 0u - t_;                                                    \
        r[(d_ & ~m_) | (kNoLoad & m_)] = v_;                                            \
        r[0] = 0;                                                                       \
        noted &= m_;                                                                    \
        /* the word after the skipped one is in RAM or its guard: no test of the end */ \
        left -= 2 - t_;                                                                 \
        p += 8;                                                                         \
        if (left == 0) goto leave;                                                      \
        FETCH();                                                                        \
    } while (0)
#define RETIRE_TEST RETIRE
// The handlers the tables do not lead to are never reached (the compiler looks at the
// labels when the function ends, so the warnings stay off until then).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-label"
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "iop/machine/iop_interpreter_fast_handlers.h"
shadow_none:
    if (skipTaken) JUMP_TO(noted);
    NEXT_IN_SEQUENCE();
shadow_none_loaded:
    if (skipTaken) JUMP_TO_VIA(noted, kOpsLoaded);
    NEXT_IN_SEQUENCE_VIA(kOpsLoaded);
#undef RETIRE_BRANCH_SEQ
#undef RETIRE_BRANCH_REL_SEQ
#undef BRANCH_REL_LANDED
#undef BRANCH_REL_LANDED_WITH
#undef LINK_AND_LAND
#undef SKIP_ONE
#undef ENTER_SLOT
#undef ENTER_SLOT_WITH_ROOM
#undef NEXT_IN_SEQUENCE
#undef NEXT_IN_SEQUENCE_VIA
#undef RETIRE_TEST_SEQ
#undef LAND_NOW
#undef RETIRE_BRANCH_SLOT
#undef JUMP_TO_NOTED_VIA
#undef kOps
#undef kSpecial
#undef kOpsLoaded
#undef kSpecialLoaded
#undef kOpsSlot
#undef kSpecialSlot
#undef kOpsSkip
#undef kSpecialSkip
#undef kOpsShadow
#undef kSpecialShadow
#undef SEQ
#undef LOADED
#undef SLOT
#undef SKIP
#undef SHADOW

#undef RS
#undef RT
#undef RD
#undef INSN_AT
#undef SHAMT
#undef IMM
#undef SIMM
#undef BRANCH_TARGET
#undef PC
#undef FETCH
#undef FETCH_FROM
#undef JUMP_TO
#undef JUMP_TO_VIA
#undef WRITE
#undef RETIRE
#undef RETIRE_LOAD
#undef RETIRE_NONE

leave_skip:
    inDelay = skipTaken != 0;
    goto leave;
leave_slot:
    inDelay = true;
leave:
    std::memcpy(cpu.gpr, r, sizeof cpu.gpr);
    cpu.pc = seg | static_cast<uint32_t>(p);
    cpu.hi = hi;
    cpu.lo = lo;
    cpu.branchTarget = noted;
    cpu.inDelaySlot = inDelay ? 1 : 0;
    cpu.loadDelayPending = ldReg != kNoLoad ? 1 : 0;
    cpu.loadDelayReg = staleReg;
    cpu.loadDelayValue = ldVal;
    const uint64_t n = limit - left;
    if (n) clearStepFlags(cpu);
    return n;
}
#pragma GCC diagnostic pop

}  // namespace qorv::iop::detail

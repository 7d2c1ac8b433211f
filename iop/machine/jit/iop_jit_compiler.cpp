// The block compiler: one block of R3000 code from a pc into the code buffer.
//
// A block is a run of at most 24 translatable instructions, which goes on past a
// conditional branch along its not-taken side (taken, it leaves for the target's block),
// optionally ended by a branch with its delay slot. It is written twice: a version that takes the block's
// whole count from the budget when it starts, entered when the budget covers the block,
// and one in which every instruction checks the budget itself, so that a run ends at
// exactly the instruction where its budget does. Every way out of the block (its end, a budget exit, a side exit to the interpreter) leaves
// IopCpuState as the interpreter would have left it at that instruction: the cached
// guest registers written back, the delayed load in flight stored as pending, pc at the
// instruction, and inside a delay slot inDelaySlot and branchTarget as the interpreter
// sets them after the branch (taken or not).
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "iop/machine/iop_memory.h"
#include "iop/machine/jit/iop_code_writer.h"
#include "iop/machine/jit/iop_jit.h"
#include "iop/machine/jit/iop_jit_layout.h"

namespace qorv::iop::detail {

using namespace jitlayout;

namespace {
constexpr uint32_t kMask = IopMemory::kAddressMask;
constexpr uint32_t kRamSize = IopMemory::kRamSize;

uint32_t opOf(uint32_t w) { return w >> 26; }
uint32_t rsOf(uint32_t w) { return (w >> 21) & 31; }
uint32_t rtOf(uint32_t w) { return (w >> 16) & 31; }
uint32_t rdOf(uint32_t w) { return (w >> 11) & 31; }
uint32_t saOf(uint32_t w) { return (w >> 6) & 31; }
uint32_t functOf(uint32_t w) { return w & 63; }
uint32_t immOf(uint32_t w) { return w & 0xFFFF; }
uint32_t simmOf(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w))); }

bool isImportStub(uint32_t word, uint32_t next) { return word == 0x03E00008 && (next >> 16) == 0x2400; }
// BEQ, BNE, BLEZ, BGTZ, BLTZ, BGEZ: conditional and without link.
bool isInnerBranch(uint32_t word) {
    const uint32_t op = opOf(word);
    return (op >= 4 && op <= 7) || (op == 1 && (rtOf(word) & 0x1E) == 0);
}

// An ALU instruction that compiled code runs with no way out: answers the register it
// writes (0 none) in `written`.
bool hasNoExits(uint32_t word, uint32_t& written) {
    const uint32_t op = opOf(word);
    if (op == 0) {
        switch (functOf(word)) {
            case 0: case 2: case 3: case 4: case 6: case 7: case 16: case 18:
            case 33: case 35: case 36: case 37: case 38: case 39: case 42: case 43:
                written = rdOf(word);
                return true;
            default: return false;
        }
    }
    written = rtOf(word);
    return op >= 9 && op <= 15;
}

uint32_t ramWord(const uint8_t* ram, uint32_t phys) {
    uint32_t v;
    std::memcpy(&v, ram + phys, 4);
    return v;
}

// Guest registers an instruction reads and writes, for choosing the cached ones.
uint32_t registersOf(uint32_t w) {
    const uint32_t op = opOf(w);
    auto bit = [](uint32_t r) { return r ? 1u << r : 0u; };
    if (op == 0) return bit(rsOf(w)) | bit(rtOf(w)) | bit(rdOf(w)) | (functOf(w) == 9 ? bit(31) : 0);
    if (op == 1) return bit(rsOf(w)) | ((rtOf(w) & 16) ? bit(31) : 0);
    if (op == 2) return 0;
    if (op == 3) return bit(31);
    return bit(rsOf(w)) | bit(rtOf(w));
}

struct Exit {
    uint64_t field = 0;      // the jump's displacement
    uint32_t pc = 0;         // the instruction the interpreter takes over at
    uint32_t inflight = 0;   // the delayed load in flight there (0 none)
    uint32_t dirty = 0;      // cached registers changed before it
    bool budget = false;     // budget exit (else a side exit, whose cycle is given back)
    bool targetStale = false;  // the interpreter would hold branchTarget = 0 there
    uint32_t landed = 0;       // the block's last load, landed there (0 none)
    uint32_t giveBack = 1;     // side exit: the cycles charged for instructions that did not run
};

// What a block's own table probes need: the trampoline's labels (in the written view)
// and the table.
struct Links {
    const uint8_t* code;
    const BlockEntry* table;
    const uint8_t* noBlock;
    const uint8_t* budgetSpent;
    // The block being written, by its pc and its start: a way out to its own pc jumps
    // there directly, since a block that runs to a way out is still valid (a store into
    // its own words leaves for the interpreter first, and blocks are dropped only
    // between runs).
    uint32_t selfPc;
    const uint8_t* self;
};

class BlockCompiler {
public:
    // `charged` 0: every instruction checks the budget itself; else the block's whole
    // count, taken from the budget once when the block starts.
    // `loopsBack`: the block has a branch to its own start, which the charged version
    // takes without writing its cached registers back; every other way out then writes
    // back all of them, since any may have changed on an earlier pass.
    BlockCompiler(CodeWriter& w, const Links& links, uint32_t charged, bool loopsBack)
        : w(w), links(links), code(links.code), charged(charged), loopsBack(charged && loopsBack) {
        slot.fill(-1);
    }

    void cache(uint32_t usage[32]) {
        // The most used registers, each used at least twice, take the cache slots.
        for (int s = 0; s < kCacheSlots; ++s) {
            uint32_t best = 0, bestCount = 1;
            for (uint32_t r = 1; r < 32; ++r)
                if (slot[r] < 0 && usage[r] > bestCount) best = r, bestCount = usage[r];
            if (!best) break;
            slot[best] = static_cast<int8_t>(s);
            cached[s] = best;
            ++cachedCount;
        }
        for (int s = 0; s < cachedCount; ++s) w.load32(kCacheHosts[s], gprMem(cached[s]));
        body = w.here();
    }

    // One instruction (not a branch) with its budget check and its delayed-load rule.
    void instruction(uint32_t word, uint32_t pc, bool delaySlot = false);
    // A branch or jump: its budget check, link, target and taken flag, and the landing.
    void branch(uint32_t word, uint32_t pc);
    // After a compiled delay slot: pc = where the branch goes; inDelaySlot cleared.
    void branchEnd(uint32_t word, uint32_t pc);
    // A jump whose compiled slot has no way out in the charged version: nothing sees its
    // inDelaySlot, which memory then keeps clear (compiled code is entered only outside a
    // delay slot) instead of being set and cleared again.
    void slotUnseen(uint32_t word, uint32_t slotWord) {
        const uint32_t op = opOf(word);
        uint32_t written;
        unseenSlot = charged && !inflight && (op == 2 || op == 3 || op == 0) && hasNoExits(slotWord, written);
    }
    // Leaves the block with pc already stored: for the interpreter (`chain` false, or a
    // load in flight, which only the interpreter lands), else on to the block at `next`
    // (`known`) or at the pc stored (through the dispatch loop).
    void leave(bool chain, bool known = false, uint32_t next = 0) {
        if (!(known && isLoopEdge(next))) writeBack(dirty);
        if (lastLoad && !inflight) storeLanded(lastLoad);
        if (targetStale) w.store32Imm(Mem{kCpu, kCpuBranchTarget}, 0);
        if (inflight) {
            storePending(inflight);
            chain = false;
        }
        if (!chain) w.jmp(code + IopJit::kThunkInterpreter);
        else if (known) probe(next);
        else w.jmp(code + IopJit::kThunkDispatch);
    }
    // The dispatch loop's test for a pc known here: the one table entry with its compare
    // (an entry holds a pc only while its block is valid), then the indirect jump. The
    // budget is the next block's own test: with none left it takes the version that
    // checks every instruction, which leaves at once as the dispatch loop would.
    void probe(uint32_t next) {
        if ((next & 3) || (next & kMask) >= kRamSize) {
            w.jmp(code + IopJit::kThunkInterpreter);
            return;
        }
        if (next == links.selfPc) {
            // Back to its own start: what the start does, except that the cached
            // registers stay in their host registers; only the way to the version that
            // checks every instruction, which loads them, writes them back.
            if (loopsBack) {
                w.cmpImm64(kBudget, static_cast<int32_t>(charged));
                const uint64_t short_ = w.jcc(kCondL);
                w.subImm64(kBudget, static_cast<int32_t>(charged));
                w.jmp(body);
                w.patch(short_, w.here());
                writeBack(dirty);
                w.jmp(links.self);
            } else {
                w.jmp(links.self);
            }
            return;
        }
        const BlockEntry* entry = &links.table[(next >> 2) & (IopJit::kBlockTableSize - 1)];
        w.movImm64(rcx, reinterpret_cast<uint64_t>(entry));
        w.cmpMemImm32(Mem{rcx, static_cast<int32_t>(offsetof(BlockEntry, pc))}, next);
        w.jcc(kCondNe, links.noBlock);
        w.jmpMem(Mem{rcx, static_cast<int32_t>(offsetof(BlockEntry, code))});
    }
    // The end of a conditional branch whose delay slot ran: on to either side.
    void conditionalEnd(uint32_t word, uint32_t pc);
    // Whether a conditional branch (no link) and its delay slot may run as the slot
    // first, then the test straight into the jump: in the charged version nothing can
    // leave in between (the slot is ALU work, which has no exits), no load is in flight
    // to land at the branch, and the slot does not write a register the branch reads, so
    // the branch's state (inDelaySlot, branchTarget) is never seen until the end.
    bool canFuse(uint32_t word, uint32_t slotWord) const;
    // Compares the operands of a conditional branch; answers the host condition of taken.
    HostCond condition(uint32_t word);
    void fusedBranch(uint32_t word, uint32_t pc, uint32_t slotWord);
    // A conditional branch inside the block (no link, its delay slot compiled): taken, it
    // leaves for the target's block with the cycles of the instructions after it given
    // back; not taken, the block goes on at pc + 8.
    void innerBranch(uint32_t word, uint32_t pc, uint32_t slotWord);
    void storePc(uint32_t pc) { w.store32Imm(Mem{kCpu, kCpuPc}, pc); }
    // pc = next before a way out to it, except on the charged version's edge back to its
    // own start: nothing reads pc there, and every later way out stores its own.
    void storeNextPc(uint32_t next) {
        if (!isLoopEdge(next)) storePc(next);
    }
    bool isLoopEdge(uint32_t next) const { return loopsBack && next == links.selfPc && !inflight; }
    void exitStubs();

private:
    static Mem gprMem(uint32_t r) { return Mem{kCpu, kCpuGpr + static_cast<int32_t>(4 * r)}; }
    bool isCached(uint32_t r) const { return r && slot[r] >= 0; }
    uint8_t host(uint32_t r) const { return kCacheHosts[slot[r]]; }

    // The register holding guest r: its cache register, or `scratch` loaded with it.
    uint8_t operand(uint32_t r, uint8_t scratch) {
        if (isCached(r)) return host(r);
        if (r == 0) w.xorRR(scratch, scratch);
        else w.load32(scratch, gprMem(r));
        return scratch;
    }
    void read(uint8_t dst, uint32_t r) {
        const uint8_t src = operand(r, dst);
        if (src != dst) w.movRR32(dst, src);
    }
    void write(uint32_t r, uint8_t src) {
        if (r == 0) return;
        if (isCached(r)) {
            if (host(r) != src) w.movRR32(host(r), src);
            dirty |= 1u << r;
        } else {
            w.store32(gprMem(r), src);
        }
    }
    void writeImm(uint32_t r, uint32_t v) {
        if (r == 0) return;
        if (isCached(r)) {
            w.movImm32(host(r), v);
            dirty |= 1u << r;
        } else {
            w.store32Imm(gprMem(r), v);
        }
    }
    // The load in flight lands, unless the instruction wrote its register directly.
    void land(uint32_t direct = 0) {
        if (inflight && inflight != direct) write(inflight, kLoadValue);
        inflight = 0;
    }
    void writeBack(uint32_t mask) {
        if (loopsBack) mask = ~0u;
        for (int s = 0; s < cachedCount; ++s)
            if (mask & (1u << cached[s])) w.store32(gprMem(cached[s]), kCacheHosts[s]);
    }
    // The context keeps the register and value of the last delayed load after it landed.
    void storeLanded(uint32_t reg) {
        w.store32Imm(Mem{kCpu, kCpuLoadReg}, reg);
        w.store32(Mem{kCpu, kCpuLoadValue}, kLoadValue);
    }
    void storePending(uint32_t reg) {
        w.store8Imm(Mem{kCpu, kCpuLoadPending}, 1);
        w.store32Imm(Mem{kCpu, kCpuLoadReg}, reg);
        w.store32(Mem{kCpu, kCpuLoadValue}, kLoadValue);
    }
    void budgetCheck(uint32_t pc) {
        current = index++;
        if (charged) return;
        w.decR64(kBudget);
        exits.push_back({w.jcc(kCondS), pc, inflight, dirty, true, targetStale, inflight ? 0 : lastLoad});
    }
    void sideExit(HostCond c, uint32_t pc) {
        exits.push_back({w.jcc(c), pc, inflight, dirty, false, targetStale, inflight ? 0 : lastLoad,
                         charged ? charged - current : 1});
    }
    // eax = the physical RAM address of a load or store, leaving for the interpreter when
    // the access is misaligned or not in RAM: one test covers both, since a physical
    // address in RAM has bits 21-28 clear, and what remains above bit 20 are the
    // segment bits that the fold drops.
    void address(uint32_t word, uint32_t pc, uint8_t alignMask) {
        const uint32_t rs = rsOf(word);
        if (rs == 0) {
            w.movImm32(rax, simmOf(word));
        } else {
            read(rax, rs);
            if (simmOf(word)) w.addImm(rax, simmOf(word));
        }
        w.testImm32(rax, (kMask & ~(kRamSize - 1)) | alignMask);
        sideExit(kCondNe, pc);
        w.andImm(rax, kRamSize - 1);
    }
    // Where an ALU result is made: the destination's cache register, else rax.
    uint8_t target(uint32_t rd) const { return isCached(rd) ? host(rd) : static_cast<uint8_t>(rax); }
    using Op = void (CodeWriter::*)(uint8_t, uint8_t);
    // rd = rs op rt, computed in place when rd has a cache register and that does not
    // overwrite an operand still to be read; answers the register holding the result
    // (written to rd and the load landed unless `finish` is false).
    uint8_t binary(uint32_t rd, uint32_t rs, uint32_t rt, Op op, bool commutative, bool finish = true) {
        uint8_t d = target(rd);
        if (d != rax && rd == rt && rd != rs && commutative) {
            (w.*op)(d, operand(rs, rcx));  // d already holds rt
        } else {
            if (d != rax && rd == rt && rd != rs) d = rax;  // rt is still to be read
            read(d, rs);
            (w.*op)(d, operand(rt, rcx));
        }
        if (finish) {
            write(rd, d);
            land(rd);
        }
        return d;
    }
    void alu(uint32_t word);
    void aluImmediate(uint32_t word);
    void load(uint32_t word, uint32_t pc);
    void store(uint32_t word, uint32_t pc);
    void multiply(uint32_t word, bool isSigned);
    void divide(uint32_t word, bool isSigned);
    void compare(HostCond c, uint32_t rd);

    CodeWriter& w;
    const Links& links;
    const uint8_t* code;
    const uint32_t charged;
    const bool loopsBack;
    uint32_t index = 0, current = 0;  // instructions emitted; the one being emitted
    std::array<int8_t, 32> slot{};
    uint32_t cached[kCacheSlots] = {};
    int cachedCount = 0;
    uint32_t dirty = 0;
    uint32_t inflight = 0;
    // Every instruction outside a delay slot sets the interpreter's branchTarget (0 for
    // one that is not a branch); compiled code stores that 0 only on the way out.
    bool targetStale = false;
    uint32_t lastLoad = 0;  // register of the block's last load that had one
    bool unseenSlot = false;  // see slotUnseen
    const uint8_t* body = nullptr;  // where this version's instructions start
    std::vector<Exit> exits;
};

void BlockCompiler::compare(HostCond c, uint32_t rd) {
    w.setcc(c, rax);
    w.movzx8(rax, rax);
    write(rd, rax);
    land(rd);
}

void BlockCompiler::alu(uint32_t word) {
    const uint32_t rs = rsOf(word), rt = rtOf(word), rd = rdOf(word), sa = saOf(word);
    const uint32_t funct = functOf(word);
    if (rd == 0 && funct != 17 && funct != 19 && (funct < 24 || funct > 27)) {  // nop
        land();
        return;
    }
    // x + 0, x - 0, x | 0, x ^ 0: the move idioms, one move (or store) of x.
    const bool isMove = funct == 33 || funct == 35 || funct == 37 || funct == 38;
    if (isMove && (rt == 0 || (rs == 0 && funct != 35))) {
        write(rd, operand(rt == 0 ? rs : rt, target(rd)));
        land(rd);
        return;
    }
    switch (funct) {
        case 0:  // SLL
        case 2:  // SRL
        case 3: {  // SRA
            const uint8_t d = target(rd);
            read(d, rt);
            if (funct == 0) w.shlImm(d, static_cast<uint8_t>(sa));
            else if (funct == 2) w.shrImm(d, static_cast<uint8_t>(sa));
            else w.sarImm(d, static_cast<uint8_t>(sa));
            write(rd, d);
            land(rd);
            return;
        }
        case 4:
        case 6:
        case 7:
            read(rcx, rs);
            read(rax, rt);
            if (functOf(word) == 4) w.shlCl(rax);
            else if (functOf(word) == 6) w.shrCl(rax);
            else w.sarCl(rax);
            break;
        case 16: w.load32(rax, Mem{kCpu, kCpuHi}); break;
        case 18: w.load32(rax, Mem{kCpu, kCpuLo}); break;
        case 17:
        case 19:
            w.store32(Mem{kCpu, functOf(word) == 17 ? kCpuHi : kCpuLo}, operand(rs, rax));
            land();
            return;
        case 24: multiply(word, true); return;
        case 25: multiply(word, false); return;
        case 26: divide(word, true); return;
        case 27: divide(word, false); return;
        case 33: binary(rd, rs, rt, &CodeWriter::addRR, true); return;
        case 35: binary(rd, rs, rt, &CodeWriter::subRR, false); return;
        case 36: binary(rd, rs, rt, &CodeWriter::andRR, true); return;
        case 37: binary(rd, rs, rt, &CodeWriter::orRR, true); return;
        case 38: binary(rd, rs, rt, &CodeWriter::xorRR, true); return;
        case 39: {
            const uint8_t d = binary(rd, rs, rt, &CodeWriter::orRR, true, false);
            w.notR(d);
            write(rd, d);
            land(rd);
            return;
        }
        case 42:
        case 43:
            read(rax, rs);
            w.cmpRR(rax, operand(rt, rcx));
            compare(functOf(word) == 42 ? kCondL : kCondB, rd);
            return;
        default: return;  // not compilable: never reached
    }
    write(rd, rax);
    land(rd);
}

void BlockCompiler::multiply(uint32_t word, bool isSigned) {
    read(rax, rsOf(word));
    read(rcx, rtOf(word));
    if (isSigned) {
        w.movsxd(rax, rax);
        w.movsxd(rcx, rcx);
    }
    // Unsigned: both operands are zero-extended by the 32-bit moves, so the low 64 bits
    // of the signed 64-bit product are the whole unsigned product.
    w.imulRR64(rax, rcx);
    w.store32(Mem{kCpu, kCpuLo}, rax);
    w.shrImm64(rax, 32);
    w.store32(Mem{kCpu, kCpuHi}, rax);
    land();
}

void BlockCompiler::divide(uint32_t word, bool isSigned) {
    // The R3000 has no divide trap: division by zero and 0x80000000 / -1 give fixed
    // results, which the host's divide would fault on.
    read(rax, rsOf(word));
    read(rcx, rtOf(word));
    w.testRR(rcx, rcx);
    const uint64_t byZero = w.jcc(kCondE);
    uint64_t overflow = 0;
    if (isSigned) {
        w.cmpImm(rcx, 0xFFFFFFFF);
        const uint64_t notMinusOne = w.jcc(kCondNe);
        w.cmpImm(rax, 0x80000000u);
        overflow = w.jcc(kCondE);
        w.patch(notMinusOne, w.here());
        w.cdq();
        w.idivR(rcx);
    } else {
        w.xorRR(rdx, rdx);
        w.divR(rcx);
    }
    w.store32(Mem{kCpu, kCpuLo}, rax);
    w.store32(Mem{kCpu, kCpuHi}, rdx);
    const uint64_t done = w.jmp();
    w.patch(byZero, w.here());
    w.store32(Mem{kCpu, kCpuHi}, rax);
    if (isSigned) {
        // lo = 1 when rs < 0, else 0xFFFFFFFF: -(2 * (rs >> 31) + 1).
        w.sarImm(rax, 31);
        w.addRR(rax, rax);
        w.orImm(rax, 1);
        w.negR(rax);
        w.store32(Mem{kCpu, kCpuLo}, rax);
    } else {
        w.store32Imm(Mem{kCpu, kCpuLo}, 0xFFFFFFFF);
    }
    if (isSigned) {
        const uint64_t done2 = w.jmp();
        w.patch(overflow, w.here());
        w.store32Imm(Mem{kCpu, kCpuLo}, 0x80000000u);
        w.store32Imm(Mem{kCpu, kCpuHi}, 0);
        w.patch(done2, w.here());
    }
    w.patch(done, w.here());
    land();
}

void BlockCompiler::aluImmediate(uint32_t word) {
    const uint32_t op = opOf(word), rs = rsOf(word), rt = rtOf(word);
    const uint32_t imm = immOf(word), simm = simmOf(word);
    if (op == 15) {  // LUI
        writeImm(rt, imm << 16);
        land(rt);
        return;
    }
    if (rs == 0 && (op == 9 || op == 13 || op == 14)) {  // li
        writeImm(rt, op == 9 ? simm : imm);
        land(rt);
        return;
    }
    if (op == 10 || op == 11) {
        w.cmpImm(operand(rs, rax), simm);
        compare(op == 10 ? kCondL : kCondB, rt);
        return;
    }
    // Into the destination's own cache register when it has one.
    const uint8_t d = target(rt);
    read(d, rs);
    switch (op) {
        case 9: w.addImm(d, simm); break;
        case 12: w.andImm(d, imm); break;
        case 13: w.orImm(d, imm); break;
        case 14: w.xorImm(d, imm); break;
        default: break;
    }
    write(rt, d);
    land(rt);
}

void BlockCompiler::load(uint32_t word, uint32_t pc) {
    const uint32_t op = opOf(word), rt = rtOf(word);
    address(word, pc, op == 35 ? 3 : (op == 33 || op == 37) ? 1 : 0);
    land();
    if (rt == 0) return;  // only the checks
    const Mem at{jitlayout::kRam, 0, rax, 0};
    switch (op) {
        case 32: w.loadS8(kLoadValue, at); break;
        case 36: w.loadU8(kLoadValue, at); break;
        case 33: w.loadS16(kLoadValue, at); break;
        case 37: w.loadU16(kLoadValue, at); break;
        default: w.load32(kLoadValue, at); break;
    }
    inflight = rt;
    lastLoad = rt;
}

void BlockCompiler::store(uint32_t word, uint32_t pc) {
    const uint32_t op = opOf(word);
    address(word, pc, op == 43 ? 3 : op == 41 ? 1 : 0);
    // A store into a word that compiled code was made from is the interpreter's: it
    // drops the blocks over that word.
    w.movRR32(rcx, rax);
    w.shrImm(rcx, 2 + 6);
    w.load64(rdx, Mem{kCodeWords, 0, rcx, 3});
    w.movRR32(rcx, rax);
    w.shrImm(rcx, 2);
    w.btRR64(rdx, rcx);
    sideExit(kCondB, pc);
    const uint8_t value = operand(rtOf(word), rdx);
    const Mem ram{jitlayout::kRam, 0, rax, 0}, written{kWritten, 0, rax, 0};
    switch (op) {
        case 40:
            w.store8(ram, value);
            w.store8Imm(written, 1);
            break;
        case 41:
            w.store16(ram, value);
            w.store16Imm(written, 0x0101);
            break;
        default:
            w.store32(ram, value);
            w.store32Imm(written, 0x01010101);
            break;
    }
    land();
}

void BlockCompiler::instruction(uint32_t word, uint32_t pc, bool delaySlot) {
    budgetCheck(pc);
    const uint32_t op = opOf(word);
    if (op == 0) alu(word);
    else if (op >= 32 && op < 40) load(word, pc);
    else if (op >= 40) store(word, pc);
    else aluImmediate(word);
    if (!delaySlot) targetStale = true;
}

void BlockCompiler::branch(uint32_t word, uint32_t pc) {
    budgetCheck(pc);
    const uint32_t op = opOf(word), rs = rsOf(word), rt = rtOf(word);
    uint32_t link = 0;
    if (op == 3 || (op == 1 && (rt & 16))) link = 31;
    if (op == 0 && functOf(word) == 9) link = rdOf(word) ? rdOf(word) : 31;
    if (link) writeImm(link, pc + 8);
    const Mem taken{kCpu, kCpuInDelaySlot}, target{kCpu, kCpuBranchTarget};
    if (op == 0) {  // JR, JALR: rs read after the link
        w.store32(target, operand(rs, rax));
        if (!unseenSlot) w.store8Imm(taken, 1);
    } else if (op == 2 || op == 3) {
        w.store32Imm(target, ((pc + 4) & 0xF0000000u) | (word & 0x3FFFFFFu) << 2);
        if (!unseenSlot) w.store8Imm(taken, 1);
    } else {
        // The interpreter keeps the computed target whether or not the branch is taken,
        // and treats the next instruction as a delay slot only when it is.
        w.setcc(condition(word), rax);
        w.store8(taken, rax);
        w.store32Imm(target, pc + 4 + (simmOf(word) << 2));
    }
    targetStale = false;
    land(link);
}

void BlockCompiler::branchEnd(uint32_t word, uint32_t pc) {
    const uint32_t op = opOf(word);
    const Mem taken{kCpu, kCpuInDelaySlot}, pcField{kCpu, kCpuPc};
    if (op == 0) {
        w.load32(rax, Mem{kCpu, kCpuBranchTarget});
        w.store32(pcField, rax);
    } else if (op == 2 || op == 3) {
        storeNextPc(((pc + 4) & 0xF0000000u) | (word & 0x3FFFFFFu) << 2);
    } else {
        conditionalEnd(word, pc);
        return;
    }
    if (!unseenSlot) w.store8Imm(taken, 0);
    if (op == 0) leave(true);
    else leave(true, true, ((pc + 4) & 0xF0000000u) | (word & 0x3FFFFFFu) << 2);
}

void BlockCompiler::conditionalEnd(uint32_t word, uint32_t pc) {
    const Mem taken{kCpu, kCpuInDelaySlot};
    const uint32_t target = pc + 4 + (simmOf(word) << 2);
    w.cmpMemImm8(taken, 0);
    const uint64_t isTaken = w.jcc(kCondNe);
    // Not taken, the delay slot ran as an ordinary instruction and left branchTarget 0.
    storePc(pc + 8);
    w.store32Imm(Mem{kCpu, kCpuBranchTarget}, 0);
    leave(true, true, pc + 8);
    w.patch(isTaken, w.here());
    w.store8Imm(taken, 0);
    storeNextPc(target);
    leave(true, true, target);
}

HostCond BlockCompiler::condition(uint32_t word) {
    const uint32_t op = opOf(word), rs = rsOf(word), rt = rtOf(word);
    const uint8_t a = operand(rs, rax);
    if (op == 4 || op == 5) {
        if (rt == 0) w.testRR(a, a);
        else w.cmpRR(a, operand(rt, rcx));
        return op == 4 ? kCondE : kCondNe;
    }
    w.testRR(a, a);
    if (op == 1) return (rt & 1) ? kCondNs : kCondS;
    return op == 6 ? kCondLe : kCondG;
}

bool BlockCompiler::canFuse(uint32_t word, uint32_t slotWord) const {
    const uint32_t op = opOf(word);
    if (!charged || inflight || !(op == 1 || (op >= 4 && op <= 7)) || (op == 1 && (rtOf(word) & 16))) return false;
    uint32_t written;
    if (!hasNoExits(slotWord, written)) return false;
    const bool readsRt = op == 4 || op == 5;
    return written == 0 || (written != rsOf(word) && !(readsRt && written == rtOf(word)));
}

void BlockCompiler::fusedBranch(uint32_t word, uint32_t pc, uint32_t slotWord) {
    budgetCheck(pc);
    instruction(slotWord, pc + 4, true);
    const HostCond c = condition(word);
    // As the interpreter leaves it after the slot: not taken, branchTarget 0; taken, the
    // target; inDelaySlot clear either way, as memory already holds it: compiled code is
    // entered only outside a delay slot and a fused branch never sets it.
    const uint64_t isTaken = w.jcc(c);
    const uint32_t target = pc + 4 + (simmOf(word) << 2);
    targetStale = false;
    storePc(pc + 8);
    w.store32Imm(Mem{kCpu, kCpuBranchTarget}, 0);
    leave(true, true, pc + 8);
    w.patch(isTaken, w.here());
    w.store32Imm(Mem{kCpu, kCpuBranchTarget}, target);
    storeNextPc(target);
    leave(true, true, target);
}

void BlockCompiler::innerBranch(uint32_t word, uint32_t pc, uint32_t slotWord) {
    const uint32_t target = pc + 4 + (simmOf(word) << 2);
    const Mem taken{kCpu, kCpuInDelaySlot};
    uint64_t notTaken;
    if (canFuse(word, slotWord)) {
        budgetCheck(pc);
        instruction(slotWord, pc + 4, true);
        const HostCond c = condition(word);
        notTaken = w.jcc(static_cast<HostCond>(c ^ 1));
        w.store32Imm(Mem{kCpu, kCpuBranchTarget}, target);
    } else {
        branch(word, pc);
        instruction(slotWord, pc + 4, true);
        w.cmpMemImm8(taken, 0);
        notTaken = w.jcc(kCondE);
        w.store8Imm(taken, 0);
    }
    targetStale = false;
    storeNextPc(target);
    if (charged > index) w.addImm64(kBudget, static_cast<int32_t>(charged - index));
    leave(true, true, target);
    w.patch(notTaken, w.here());
    // Not taken, the slot ran as an ordinary instruction: branchTarget is 0 from here.
    targetStale = true;
}

void BlockCompiler::exitStubs() {
    for (const Exit& e : exits) {
        w.patch(e.field, w.here());
        writeBack(e.dirty);
        // A side exit's instruction did not run, nor did those after it: their cycles are
        // not charged.
        if (e.budget) w.xorRR(kBudget, kBudget);
        else if (e.giveBack == 1) w.incR64(kBudget);
        else w.addImm64(kBudget, static_cast<int32_t>(e.giveBack));
        if (e.inflight) storePending(e.inflight);
        else if (e.landed) storeLanded(e.landed);
        if (e.targetStale) w.store32Imm(Mem{kCpu, kCpuBranchTarget}, 0);
        storePc(e.pc);
        w.jmp(code + (e.budget ? IopJit::kThunkBudget : IopJit::kThunkInterpreter));
    }
}

struct BlockWord {
    uint32_t pc, word;
};
void emitBody(CodeWriter& w, const Links& links, uint32_t charged, const std::vector<BlockWord>& body,
              bool hasBranch, bool delayCompiled, uint32_t p, const uint8_t* ram);
}  // namespace

bool isCompilableInstruction(uint32_t word) {
    const uint32_t op = opOf(word);
    if (op == 0) {
        switch (functOf(word)) {
            case 0: case 2: case 3: case 4: case 6: case 7:
            case 16: case 17: case 18: case 19:
            case 24: case 25: case 26: case 27:
            case 33: case 35: case 36: case 37: case 38: case 39: case 42: case 43: return true;
            default: return false;
        }
    }
    switch (op) {
        case 9: case 10: case 11: case 12: case 13: case 14: case 15:
        case 32: case 33: case 35: case 36: case 37:
        case 40: case 41: case 43: return true;
        default: return false;
    }
}

bool isBranchInstruction(uint32_t word) {
    const uint32_t op = opOf(word);
    if (op >= 1 && op <= 7) return true;
    return op == 0 && (functOf(word) == 8 || functOf(word) == 9);
}

bool isSupportedBranch(uint32_t word) {
    if (!isBranchInstruction(word)) return false;
    return opOf(word) != 1 || (rtOf(word) & 0xE) == 0;
}

bool isBlockInstruction(uint32_t word, uint32_t nextWord) {
    if (isImportStub(word, nextWord)) return false;
    return isCompilableInstruction(word) || isSupportedBranch(word);
}

bool IopJit::compileBlock(uint32_t pc) {
    if (!enabled_ || (pc & 3)) return false;
    const uint32_t start = pc & kMask;
    if (start + 3 >= kRamSize) return false;
    const uint8_t* const ram = memory_.ram();
    auto wordAt = [&](uint32_t phys) { return phys + 3 < kRamSize ? ramWord(ram, phys) : 0u; };
    catchUp();
    if (!isBlockInstruction(wordAt(start), wordAt(start + 4))) {
        // Made from the word there and the next one (an import stub is two words).
        const uint32_t slot = (pc >> 2) & (kBlockTableSize - 1);
        const uint32_t end = std::min(start + 8, kRamSize);
        memory_.markCode(start, end);
        table_[slot] = BlockEntry{pc, context_.jitGeneration, exec_ + stepLabel_};
        blockEnd_[slot] = end;
        return false;
    }
    if (position_ + kBlockReserve > kCodeSize) flush();

    // Walk first: the instructions, the branch and whether its delay slot is compiled.
    std::vector<BlockWord> body;
    bool hasBranch = false, delayCompiled = false;
    uint32_t p = pc;
    for (;;) {
        const uint32_t phys = p & kMask;
        if (phys + 3 >= kRamSize) break;
        const uint32_t word = ramWord(ram, phys), next = wordAt(phys + 4);
        if (isImportStub(word, next)) break;
        if (isBranchInstruction(word)) {
            if (!isSupportedBranch(word)) break;
            body.push_back({p, word});
            hasBranch = true;
            const uint32_t dphys = (p + 4) & kMask;
            if (dphys + 3 < kRamSize) {
                const uint32_t slotWord = ramWord(ram, dphys);
                if (!isBranchInstruction(slotWord) && isBlockInstruction(slotWord, wordAt(dphys + 4))) {
                    body.push_back({p + 4, slotWord});
                    delayCompiled = true;
                }
            }
            // A conditional branch without link whose slot is compiled: while there is
            // room, the block goes on along its not-taken side, so that a loop's body
            // runs as one block.
            if (delayCompiled && isInnerBranch(word) && body.size() + 2 < kMaxBlockInstructions) {
                hasBranch = delayCompiled = false;
                p += 8;
                continue;
            }
            break;
        }
        if (body.size() >= kMaxBlockInstructions || !isCompilableInstruction(word)) break;
        body.push_back({p, word});
        p += 4;
    }

    // The block covers [pc, end); its code also depends on the two words after it (whether
    // the next one starts a block).
    const uint32_t end = hasBranch ? body.back().pc + (delayCompiled ? 4 : 8) : p;
    const uint32_t markEnd = std::min(start + (end - pc), kRamSize);
    CompiledCode source;
    for (uint32_t a = start; a < start + (end - pc) + 8 && source.wordCount < kSourceWords; a += 4)
        source.words[source.wordCount++] = wordAt(a);
    source.markEnd = markEnd;
    auto enter = [&](size_t offset) {
        memory_.markCode(start, markEnd);
        const uint32_t slot = (pc >> 2) & (kBlockTableSize - 1);
        table_[slot] = BlockEntry{pc, context_.jitGeneration, exec_ + offset};
        blockEnd_[slot] = markEnd;
        return true;
    };
    if (const auto it = compiled_.find(pc); it != compiled_.end() && it->second.wordCount == source.wordCount &&
                                            std::memcmp(it->second.words, source.words, 4 * source.wordCount) == 0)
        return enter(it->second.offset);

    position_ = (position_ + 15) & ~size_t{15};
    const size_t blockStart = position_;
    CodeWriter w(code_, blockStart + kBlockReserve, blockStart);
    const Links links{code_, table_.get(), code_ + noBlockLabel_, code_ + budgetLabel_, pc, code_ + blockStart};
    // Two versions of the block: one that takes the whole block's cycles from the budget
    // when it starts and checks nothing more, for a budget that covers the block, and
    // one that checks the budget at every instruction, for the last block of a run.
    const auto count = static_cast<uint32_t>(body.size());
    w.cmpImm64(kBudget, static_cast<int32_t>(count));
    const uint64_t toChecked = w.jcc(kCondL);
    w.subImm64(kBudget, static_cast<int32_t>(count));
    emitBody(w, links, count, body, hasBranch, delayCompiled, p, ram);
    w.patch(toChecked, w.here());
    emitBody(w, links, 0, body, hasBranch, delayCompiled, p, ram);
    if (w.overflowed()) {
        // Far beyond what 24 instructions and a branch take; refuse rather than run a cut block.
        position_ = blockStart;
        return false;
    }
    position_ = w.position;
    __builtin___clear_cache(reinterpret_cast<char*>(code_ + blockStart), reinterpret_cast<char*>(code_ + position_));
    source.offset = blockStart;
    compiled_[pc] = source;
    return enter(blockStart);
}

namespace {
// One version of a block: the cached registers loaded, the instructions, the way out and
// the exit stubs. `p` is the pc after a block that ends without a branch.
void emitBody(CodeWriter& w, const Links& links, uint32_t charged, const std::vector<BlockWord>& body,
              bool hasBranch, bool delayCompiled, uint32_t p, const uint8_t* ram) {
    auto wordAt = [&](uint32_t phys) { return phys + 3 < kRamSize ? ramWord(ram, phys) : 0u; };
    bool loopsBack = false;
    for (const BlockWord& i : body) {
        const uint32_t op = opOf(i.word);
        if ((op == 1 || (op >= 4 && op <= 7)) && i.pc + 4 + (simmOf(i.word) << 2) == links.selfPc) loopsBack = true;
        if ((op == 2 || op == 3) && (((i.pc + 4) & 0xF0000000u) | (i.word & 0x3FFFFFFu) << 2) == links.selfPc)
            loopsBack = true;
    }
    BlockCompiler c(w, links, charged, loopsBack);
    uint32_t usage[32] = {};
    for (const BlockWord& i : body)
        for (uint32_t r = 1, regs = registersOf(i.word); r < 32; ++r) usage[r] += (regs >> r) & 1;
    c.cache(usage);

    const size_t straight = body.size() - (hasBranch ? 1 + (delayCompiled ? 1 : 0) : 0);
    for (size_t n = 0; n < straight; ++n) {
        if (isBranchInstruction(body[n].word)) {
            c.innerBranch(body[n].word, body[n].pc, body[n + 1].word);
            ++n;
        } else {
            c.instruction(body[n].word, body[n].pc);
        }
    }
    if (hasBranch) {
        const BlockWord& b = body[straight];
        if (delayCompiled && c.canFuse(b.word, body[straight + 1].word)) {
            c.fusedBranch(b.word, b.pc, body[straight + 1].word);
            c.exitStubs();
            return;
        }
        if (delayCompiled) c.slotUnseen(b.word, body[straight + 1].word);
        c.branch(b.word, b.pc);
        if (delayCompiled) {
            c.instruction(body[straight + 1].word, b.pc + 4, true);
            c.branchEnd(b.word, b.pc);
        } else {
            // The interpreter runs the delay slot and takes the branch (inDelaySlot holds
            // whether it is taken).
            c.storePc(b.pc + 4);
            c.leave(false);
        }
    } else {
        c.storePc(p);
        const uint32_t phys = p & kMask;
        const bool chain = phys + 3 < kRamSize && isBlockInstruction(ramWord(ram, phys), wordAt(phys + 4));
        c.leave(chain, true, p);
    }
    c.exitStubs();
}
}  // namespace

}  // namespace qorv::iop::detail

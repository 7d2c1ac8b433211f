// The JIT runtime: the code buffer, the block table, the trampoline that enters and
// chains compiled blocks under the budget, and invalidation.
#include "iop/machine/jit/iop_jit.h"

#include <cstddef>
#include <cstdlib>

#include "iop/iop_env.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/jit/iop_code_writer.h"
#include "iop/machine/jit/iop_jit_layout.h"
#include "platform/executable_memory.h"

namespace qorv::iop::detail {

IopJit::IopJit(IopMemory& memory, CodeMapper map)
    : memory_(memory),
      table_(std::make_unique<BlockEntry[]>(kBlockTableSize)),
      blockEnd_(std::make_unique<uint32_t[]>(kBlockTableSize)) {
    if (envOn(iop_env::kDisableJit)) return;
    if (!map(kCodeSize, mapping_)) return;
    code_ = mapping_.writable;
    exec_ = mapping_.executable;
    fillContext();
    codeWatch_ = memory_.currentCodeWatch();
    context_.jitGeneration = 1;
    writeTrampoline();
    __builtin___clear_cache(reinterpret_cast<char*>(code_), reinterpret_cast<char*>(code_ + kBlockAreaStart));
    position_ = kBlockAreaStart;
    enabled_ = true;
}

IopJit::~IopJit() { platform::unmapDualCodeMemory(mapping_); }

void IopJit::fillContext() {
    context_.ramBase = memory_.ram();
    context_.writtenMapBase = memory_.writtenMap();
    context_.codeWordsBase = memory_.codeWordBits();
    context_.blockTable = table_.get();
}

void IopJit::emptyTable() {
    for (uint32_t i = 0; i < kBlockTableSize; ++i) table_[i] = BlockEntry{};
}

// A new generation makes every entry stale at once. The table is emptied too: compiled
// code's probes and the dispatch loop compare only the pc, which an entry holds only
// while its block is valid.
void IopJit::advanceGeneration() {
    if (++context_.jitGeneration == 0) context_.jitGeneration = 1;
    emptyTable();
}

void IopJit::catchUp() {
    if (!memory_.catchUp(codeWatch_, [this](uint32_t begin, uint32_t end) { dropBlocks(begin, end); }))
        advanceGeneration();
}

// Every block made from a word of [begin, end) starts at most kMaxBlockBytes below
// `end`, and its entry sits in the slot of its start (the slot ignores the segment
// bits), so only those slots are looked at, unless the range covers the whole table.
void IopJit::dropBlocks(uint32_t begin, uint32_t end) {
    auto drop = [&](uint32_t slot) {
        BlockEntry& e = table_[slot];
        const uint32_t start = e.pc & IopMemory::kAddressMask;
        if (e.generation == context_.jitGeneration && start < end && begin < blockEnd_[slot]) e = BlockEntry{};
    };
    const uint32_t first = begin > kMaxBlockBytes ? begin - kMaxBlockBytes : 0;
    if ((end - first) / 4 >= kBlockTableSize) {
        for (uint32_t slot = 0; slot < kBlockTableSize; ++slot) drop(slot);
        return;
    }
    for (uint32_t a = first & ~3u; a < end; a += 4) drop((a >> 2) & (kBlockTableSize - 1));
}

void IopJit::reset() {
    if (!enabled_) return;
    fillContext();
    codeWatch_ = memory_.currentCodeWatch();
    flush();
}

void IopJit::flush() {
    if (!enabled_) return;
    position_ = kBlockAreaStart;
    compiled_.clear();
    advanceGeneration();
    __builtin___clear_cache(reinterpret_cast<char*>(code_), reinterpret_cast<char*>(code_ + kCodeSize));
}

// The trampoline: three thunks 8 bytes apart, then the entry routine
//   IopJitOutcome entry(IopCpuState* cpu, IopJitContext* context, uint64_t budget)
// which answers the budget left (the caller takes it from the budget it gave, which it
// holds in registers, so the frame keeps no copy) and, beside it, the exit reason. A
// second entry of the same form, after the ways out, skips the dispatch's pc and budget
// tests. The budget register is 64-bit, so that every u32 budget the executor hands in
// is positive (a signed 32-bit one would read a budget from 0x80000000 up as already
// spent and never move).
void IopJit::writeTrampoline() {
    using namespace jitlayout;
    CodeWriter w(code_, kBlockAreaStart);
    const uint64_t toDispatch = w.jmp();
    w.align(8);
    const uint64_t toBudget = w.jmp();
    w.align(8);
    const uint64_t toInterpreter = w.jmp();
    w.align(8);

    // entry (System V: rdi cpu, rsi context, rdx budget)
    // The frame is the context (kCtxSlot), pushed: the budget lives in its register, and
    // the caller works out what was consumed from the budget it gave.
    auto prologue = [&] {
        for (const uint8_t reg : {rbx, rbp, r12, r13, r14, r15, rsi}) w.push(reg);
        w.movRR64(kCpu, rdi);
        w.load64(kRam, Mem{rsi, static_cast<int32_t>(offsetof(IopJitContext, ramBase))});
        w.load64(kWritten, Mem{rsi, static_cast<int32_t>(offsetof(IopJitContext, writtenMapBase))});
        w.load64(kCodeWords, Mem{rsi, static_cast<int32_t>(offsetof(IopJitContext, codeWordsBase))});
        w.movRR64(kBudget, rdx);
    };
    prologue();
    // The table probe for the pc in eax, with the context in `ctx`: the entry's index, the
    // compare of its pc, and the jump to its code. Answers the field of the jump taken
    // when the pc differs.
    auto probe = [&](uint8_t ctx) {
        w.movRR32(rcx, rax);
        w.shrImm(rcx, 2);
        w.andImm(rcx, kBlockTableSize - 1);
        w.shlImm(rcx, 4);
        w.addRM64(rcx, Mem{ctx, static_cast<int32_t>(offsetof(IopJitContext, blockTable))});
        w.cmpRM32(rax, Mem{rcx, static_cast<int32_t>(offsetof(BlockEntry, pc))});
        const uint64_t otherPc = w.jcc(kCondNe);
        w.jmpMem(Mem{rcx, static_cast<int32_t>(offsetof(BlockEntry, code))});
        return otherPc;
    };

    // dispatch: budget, range, one table probe with its compare, an indirect jump.
    uint8_t* const dispatch = w.here();
    w.testRR64(kBudget, kBudget);
    const uint64_t spent = w.jcc(kCondLe);
    w.load32(rax, Mem{kCpu, kCpuPc});
    w.testImm8(rax, 3);
    const uint64_t unaligned = w.jcc(kCondNe);
    w.movRR32(rcx, rax);
    w.andImm(rcx, IopMemory::kAddressMask);
    w.cmpImm(rcx, IopMemory::kRamSize);
    const uint64_t outside = w.jcc(kCondAe);
    w.load64(rdx, kCtxSlot);
    const uint64_t otherPc = probe(rdx);

    // Both ways out for a pc without a block test the budget first, as the dispatch
    // loop does: compiled code's probes leave it to the next block's own test.
    // The exit reason goes out in edx, beside the budget left in rax. The way out for
    // a pc where no block starts (an import stub, most often) runs on into the
    // interpreter's exit and the return without a jump.
    uint8_t* const noBlock = w.here();
    w.testRR64(kBudget, kBudget);
    const uint64_t noBlockSpent = w.jcc(kCondLe);
    w.movImm32(rdx, kJitExitNoBlock);
    const uint64_t noBlockDone = w.jmp();
    uint8_t* const budgetExit = w.here();
    w.movImm32(rdx, kJitExitBudget);
    const uint64_t budgetDone = w.jmp();
    uint8_t* const stepHere = w.here();
    w.testRR64(kBudget, kBudget);
    const uint64_t stepSpent = w.jcc(kCondLe);
    uint8_t* const interpreterExit = w.here();
    w.movImm32(rdx, kJitExitInterpreter);
    uint8_t* const done = w.here();
    noBlockLabel_ = static_cast<size_t>(noBlock - code_);
    stepLabel_ = static_cast<size_t>(stepHere - code_);
    budgetLabel_ = static_cast<size_t>(budgetExit - code_);
    w.movRR64(rax, kBudget);
    w.addImm64(rsp, 8);
    for (const uint8_t reg : {r15, r14, r13, r12, rbp, rbx}) w.pop(reg);
    w.ret();

    // The entry for a caller that has tested the pc and the budget as the dispatch loop
    // does (aligned, inside RAM, some budget left): the same frame and registers, then
    // straight to the table probe, with the context still in rsi.
    uint8_t* const checkedEntry = w.here();
    prologue();
    w.load32(rax, Mem{kCpu, kCpuPc});
    w.patch(probe(rsi), noBlock);
    checkedEntry_ = exec_ + (checkedEntry - code_);

    w.patch(toDispatch, dispatch);
    w.patch(toBudget, budgetExit);
    w.patch(toInterpreter, interpreterExit);
    w.patch(spent, budgetExit);
    w.patch(unaligned, interpreterExit);
    w.patch(outside, interpreterExit);
    w.patch(otherPc, noBlock);
    w.patch(noBlockSpent, budgetExit);
    w.patch(stepSpent, budgetExit);
    w.patch(noBlockDone, done);
    w.patch(budgetDone, done);
    if (w.overflowed()) std::abort();  // a fixed sequence: only a change to this function can do that
}

}  // namespace qorv::iop::detail

#pragma once
// The IOP block JIT: runs of R3000 instructions translated into x86-64 code, entered and
// chained under a cycle budget through one trampoline, invalidated through IOP memory's
// code words: a store over a block's instructions drops that block and no other. Compiled code has exactly the effect of `iopInterpretStep` on the context
// and on IOP memory, instruction for instruction, including the load delay slot;
// whatever it does not translate (traps, COP0, unaligned word pieces, memory outside
// plain RAM, stores into words that compiled code was made from) it hands to the interpreter at the exact
// instruction, with the context as the interpreter would have left it.
//
// Executable memory: one 4 MiB block seen through two views, read-write for the compiler
// and read-execute for running (no view is both). When none can be had, or when
// QORV_DISABLE_IOP_JIT is set (to any value, the empty one too), the JIT stays disabled
// and the executor runs the interpreter alone.
//
// Host code is System V: the trampoline is entered as an ordinary function and saves
// the callee-saved registers it uses; compiled code calls no host functions.
// GameThread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "iop/machine/iop_cpu_state.h"
#include "iop/machine/iop_memory.h"
#include "platform/executable_memory.h"

namespace qorv::iop::detail {

// What the trampoline and compiled code reach through the context register.
struct IopJitContext {
    uint8_t* ramBase = nullptr;
    uint8_t* writtenMapBase = nullptr;
    const uint64_t* codeWordsBase = nullptr;
    struct BlockEntry* blockTable = nullptr;
    uint32_t jitGeneration = 1;  // never 0, so that an empty entry (generation 0) never matches
};

// What the trampoline answers, in rax and rdx.
struct IopJitOutcome {
    uint64_t budgetLeft;  // the budget register at the way out
    uint64_t reason;
};

// One direct-mapped slot: index (pc >> 2) & (kBlockTableSize - 1), keyed on the unfolded pc.
struct BlockEntry {
    uint32_t pc = 0xFFFFFFFF;
    uint32_t generation = 0;
    const uint8_t* code = nullptr;
};

enum IopJitExit : uint32_t {
    kJitExitBudget = 0,       // the budget is spent
    kJitExitNoBlock = 1,      // no valid block at pc
    kJitExitInterpreter = 2,  // the next instruction runs on the interpreter
};

// Instruction classes of the block compiler.
bool isCompilableInstruction(uint32_t word);
bool isBranchInstruction(uint32_t word);
bool isSupportedBranch(uint32_t word);
// False for the first word of an import stub (jr ra, then a word whose high half is 0x2400).
bool isBlockInstruction(uint32_t word, uint32_t nextWord);

class IopJit {
public:
    static constexpr size_t kCodeSize = 0x400000;
    static constexpr size_t kBlockAreaStart = 320;
    static constexpr size_t kBlockReserve = 0x4000;  // the most one block can take
    static constexpr uint32_t kBlockTableSize = 8192;
    static constexpr uint32_t kMaxBlockInstructions = 24;
    // The most RAM one block is made from: its instructions, a branch and its delay slot.
    static constexpr uint32_t kMaxBlockBytes = 4 * (kMaxBlockInstructions + 2);
    // Thunk offsets inside the trampoline.
    static constexpr size_t kThunkDispatch = 0, kThunkBudget = 8, kThunkInterpreter = 16, kEntry = 24;

    using CodeMapper = bool (*)(size_t size, platform::DualCodeMapping& out);
    // `map` is the platform's, except in tests of a host that gives no executable memory.
    explicit IopJit(IopMemory& memory, CodeMapper map = platform::mapDualCodeMemory);
    ~IopJit();
    IopJit(const IopJit&) = delete;
    IopJit& operator=(const IopJit&) = delete;

    bool enabled() const { return enabled_; }
    // Executor reset and state restore: the context taken from memory again, then flush.
    void reset();
    // Every block dropped: code position back at the block area, jitGeneration advanced.
    void flush();
    // Runs compiled code from cpu.pc; answers the cycles consumed and the exit reason.
    // Inline: the run loop enters it after every import call.
    uint32_t run(IopCpuState& cpu, uint32_t budget, uint32_t& exitReason) {
        exitReason = kJitExitInterpreter;
        // A dirty r0 (only a loaded state holds one) is read once by the step; compiled
        // code reads r0 as the constant 0.
        if (!enabled_ || budget == 0 || cpu.gpr[0] != 0) return 0;
        return enter(cpu, budget, exitReason, exec_ + kEntry);
    }
    // The same for a caller that knows the JIT enabled, the budget above 0 and cpu.pc
    // aligned and inside RAM: the trampoline's own tests of them are skipped. Any other
    // pc is looked up in the block table, which holds none such, and leaves with
    // kJitExitNoBlock where run leaves with kJitExitInterpreter.
    uint32_t runChecked(IopCpuState& cpu, uint32_t budget, uint32_t& exitReason) {
        exitReason = kJitExitInterpreter;
        if (cpu.gpr[0] != 0) [[unlikely]] return 0;
        return enter(cpu, budget, exitReason, checkedEntry_);
    }
    // Compiles the block at pc and enters it in the table; false when none can start there
    // (a pc in RAM then gets an entry that sends it to the interpreter at once).
    bool compileBlock(uint32_t pc);

    // For tests and the debugger.
    uint32_t jitGeneration() const { return context_.jitGeneration; }
    size_t codePosition() const { return position_; }
    // The block area as written (the read-write view).
    const uint8_t* codeBase() const { return code_; }
    const BlockEntry& entryFor(uint32_t pc) const { return table_[(pc >> 2) & (kBlockTableSize - 1)]; }
    bool hasBlock(uint32_t pc) const {
        const BlockEntry& e = entryFor(pc);
        return e.pc == pc && e.generation == context_.jitGeneration && e.code != exec_ + stepLabel_;
    }
    // Tests move the code position to check the flush rule.
    void setCodePositionForTest(size_t position) { position_ = position; }
    void setJitGenerationForTest(uint32_t generation) { context_.jitGeneration = generation; }

private:
    uint32_t enter(IopCpuState& cpu, uint32_t budget, uint32_t& exitReason, const uint8_t* code) {
        if (!memory_.codeUnchanged(codeWatch_)) catchUp();
        using Entry = IopJitOutcome (*)(IopCpuState*, IopJitContext*, uint64_t);
        const auto entry = reinterpret_cast<Entry>(reinterpret_cast<uintptr_t>(code));
        const IopJitOutcome out = entry(&cpu, &context_, budget);
        const uint64_t consumed = budget - out.budgetLeft;
        exitReason = static_cast<uint32_t>(out.reason);
        // Every step clears these two; compiled code does it once for all its instructions.
        if (consumed) [[likely]] clearStepFlags(cpu);
        return static_cast<uint32_t>(consumed);
    }
    void fillContext();
    void emptyTable();
    void advanceGeneration();
    // Drops the blocks made from words that stores changed since the last look.
    void catchUp();
    void dropBlocks(uint32_t begin, uint32_t end);
    void writeTrampoline();

    IopMemory& memory_;
    bool enabled_ = false;
    platform::DualCodeMapping mapping_;
    uint8_t* code_ = nullptr;       // the read-write view
    const uint8_t* exec_ = nullptr;  // the read-execute view
    // Trampoline labels that compiled code's own table probes leave through.
    size_t noBlockLabel_ = 0, budgetLabel_ = 0;
    // The code of an entry for a pc where no block can start (an import stub, a trap):
    // compiled code and the dispatch loop leave straight for the interpreter there.
    size_t stepLabel_ = 0;
    // The entry that runChecked takes, in the read-execute view.
    const uint8_t* checkedEntry_ = nullptr;
    // Code already in the buffer, by pc, with the words it was compiled from: after an
    // invalidation the same words give the same code, which is entered again as it is
    // (data that shares a 256-byte page with a loop would otherwise have the loop
    // compiled anew on every store).
    static constexpr uint32_t kSourceWords = kMaxBlockInstructions + 4;
    struct CompiledCode {
        size_t offset = 0;
        uint32_t wordCount = 0;
        uint32_t words[kSourceWords] = {};
        uint32_t markEnd = 0;
    };
    std::unordered_map<uint32_t, CompiledCode> compiled_;
    size_t position_ = kBlockAreaStart;
    IopMemory::CodeWatch codeWatch_;
    IopJitContext context_;
    std::unique_ptr<BlockEntry[]> table_;
    // The physical end of the RAM each table entry's block was made from.
    std::unique_ptr<uint32_t[]> blockEnd_;
};

}  // namespace qorv::iop::detail

#include "iop/machine/iop_emulator.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "fake_iop_host.h"
#include "interpreter_only.h"
#include "irx_fixture.h"
#include "machine_piece.h"
#include "iop/machine/export_registry.h"
#include "iop/machine/iop_cpu_state.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_run_limit.h"
#include "iop_program_gen.h"
#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

constexpr uint32_t NOP = 0;
constexpr uint32_t JR_RA = 0x03E00008;
constexpr uint32_t addiu(uint32_t t, uint32_t s, uint32_t imm) { return 9u << 26 | s << 21 | t << 16 | (imm & 0xFFFF); }
constexpr uint32_t b(int off) { return 4u << 26 | (static_cast<uint32_t>(off) & 0xFFFF); }

void writeWords(IopMemory& mem, uint32_t at, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        mem.write32(at, w);
        at += 4;
    }
}

struct IopEmulatorTest : ::testing::Test {
    test::FakeIopHost host;
    IopEmulator machine{host};
    IopMemory& mem() { return machine.memory(); }
    void program(uint32_t at, std::initializer_list<uint32_t> words) { writeWords(mem(), at, words); }
    // An import table at 0x2000 for `library` 1.1 (eight bytes, NUL-padded) with one stub
    // at 0x2014, for function `function`.
    void importStub(const char* library, uint16_t function) {
        mem().write32(0x2000, ExportRegistry::kImportMagic);
        mem().write16(0x2008, 0x0101);
        mem().writeBlock(0x200C, library, 8);
        program(0x2014, {JR_RA, 0x24000000u | function, 0, 0});
    }
    size_t logsStarting(const std::string& prefix) {
        size_t n = 0;
        for (const auto& l : host.logs) n += l.text.rfind(prefix, 0) == 0;
        return n;
    }
    // An import table at `at` with stubs for function numbers 0..count-1; answers the
    // address of stub `n`.
    uint32_t importTable(uint32_t at, const char* name, uint16_t version, uint32_t count) {
        mem().write32(at, ExportRegistry::kImportMagic);
        mem().write16(at + 8, version);
        char field[8] = {};
        std::memcpy(field, name, std::min<size_t>(8, std::strlen(name)));
        mem().writeBlock(at + 12, field, 8);
        for (uint32_t i = 0; i < count; ++i) program(at + 20 + 8 * i, {JR_RA, 0x24000000u | i});
        program(at + 20 + 8 * count, {0, 0});
        return at + 20;
    }
};

// The run loop's limit from the earlier event, as its event times keep it, against the
// plain form that bounds by each event in turn: every served or unserved kind, events
// before, at and after now, none pending, and times at the ends of the range. One set of
// event times goes through every case, each set from the one before.
TEST(IopRunLimit, TheEarliestEventGivesWhatEachEventInTurnGives) {
    constexpr uint64_t kNever = ~uint64_t{0};
    const uint64_t nows[] = {0, 1, 99, 100, 101, 5000, kNever - 3, kNever - 1, kNever};
    const uint64_t times[] = {0, 1, 100, 101, 150, 4000000000ull, kNever - 2, kNever};
    const uint64_t lefts[] = {0, 1, 2, 50, 0xFFFFFFFFull, kNever};
    uint64_t cases = 0, bounded = 0;
    IopEventTimes kept;
    for (int flags = 0; flags < 8; ++flags)
        for (const uint64_t now : nows)
            for (const uint64_t dma : times)
                for (const uint64_t cd : times)
                    for (const uint64_t left : lefts) {
                        const IopRunEvents e{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, dma, cd};
                        const uint64_t want = iopRunLimitPlain(left, now, e);
                        // All four set in turn. The one set last, drawn for each case, first
                        // takes another value, which the other three are set beside, so that
                        // the limit is right only when each setter works it out again.
                        const uint64_t last = (cases * 0x9E3779B97F4A7C15ull) >> 62;
                        const std::function<void(bool)> sets[] = {
                            [&](bool other) { kept.setNextDmaCompletion(other ? ~dma : dma); },
                            [&](bool other) { kept.setNextCdCallback(other ? ~cd : cd); },
                            [&](bool other) { kept.setInDmaCompletion(e.inDmaCompletion != other); },
                            [&](bool other) { kept.setInCdCallback(e.inCdCallback != other); }};
                        sets[last](true);
                        for (uint64_t i = 1; i <= 3; ++i) sets[(last + i) % 4](false);
                        sets[last](false);
                        ASSERT_EQ(kept.limit(left, now, e.interruptsOn), want)
                            << "flags " << flags << " now " << now << " dma " << dma << " cd " << cd << " left " << left;
                        ++cases;
                        bounded += want != left;
                    }
    // A fair share of the cases is cut by an event, so the comparison is not only of
    // `left` with itself.
    EXPECT_GT(bounded * 5, cases);
}

TEST_F(IopEmulatorTest, CallAtTheReturnSentinelRunsNothing) {
    EXPECT_EQ(machine.executor().call(0x1FFFFF04, 1, 2, 3, 4, 0), 0u);
    EXPECT_EQ(machine.steps(), 0u);
}

TEST_F(IopEmulatorTest, AnEndlessCallIsAbandonedAtItsBudget) {
    program(0x1000, {addiu(2, 0, 7), b(-1), NOP});
    EXPECT_EQ(machine.executor().callWithBudget(0x1000, 0, 0, 0, 0, 0, 100), 7u);
    EXPECT_EQ(machine.steps(), 100u);
    EXPECT_EQ(machine.cycles(), 100u);
}

// A DMA completion falls due while a loop runs; the run loop takes it at its cycle even
// though the loop's instructions run in long plain stretches, so it is gone long
// before the budget ends (the third word of the machine piece counts those waiting).
TEST_F(IopEmulatorTest, ADmaCompletionDueInsideALoopIsTakenBeforeTheBudgetEnds) {
    mem().write32(0x1F8010C0, 0x1000);
    mem().write32(0x1F8010C4, 0x00010010);  // 16 words: due 64 cycles after the start
    auto waiting = [&] {
        std::vector<uint8_t> piece;
        machine.writeIopState(piece);
        uint32_t count;
        std::memcpy(&count, piece.data() + 8, 4);
        return count;
    };
    // lui a0, 0xBF80; ori a0, 0x10C8; lui t0, 0x0100; ori t0, 0x0201; sw t0, 0(a0); b .; nop
    program(0x1000, {0x3C04BF80, 0x348410C8, 0x3C080100, 0x35080201, 0xAC880000, b(-1), NOP});
    EXPECT_EQ(machine.executor().callWithBudget(0x1000, 0, 0, 0, 0, 0, 40), 0u);
    EXPECT_EQ(waiting(), 1u) << "not yet due";
    EXPECT_EQ(machine.executor().callWithBudget(0x1014, 0, 0, 0, 0, 0, 1000), 0u);
    EXPECT_EQ(waiting(), 0u);
}

// A second completion on a line whose first is still waiting moves that entry to the
// later time instead of queueing another.
TEST_F(IopEmulatorTest, TwoCompletionsOfOneLineCoalesceAtTheLaterTime) {
    program(0x1000, {JR_RA, NOP});
    auto completions = [&] {
        std::vector<uint8_t> piece;
        machine.writeIopState(piece);
        std::vector<std::pair<uint32_t, uint64_t>> list;
        uint32_t count;
        std::memcpy(&count, piece.data() + 8, 4);
        for (uint32_t i = 0; i < count && 12 + 12 * (i + 1) <= piece.size(); ++i) {
            uint32_t line;
            uint64_t due;
            std::memcpy(&line, piece.data() + 12 + 12 * i, 4);
            std::memcpy(&due, piece.data() + 16 + 12 * i, 8);
            list.emplace_back(line, due);
        }
        return list;
    };
    uint64_t due = 0;
    for (int round = 0; round < 2; ++round) {
        mem().dmaIrqPending = true;
        mem().dmaIrqNumber = 36;
        mem().dmaIrqDelay = 5000;
        due = machine.cycles() + 5000;
        machine.executor().call(0x1000, 0, 0, 0, 0, 0);
    }
    const auto list = completions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, 36u);
    EXPECT_EQ(list[0].second, due);
    EXPECT_GT(due, 5000u);
}

TEST_F(IopEmulatorTest, ExecutionOutsideRamHaltsWithALine) {
    EXPECT_EQ(machine.executor().call(0x00400000, 0, 0, 0, 0, 0), 0u);
    ASSERT_FALSE(host.logs.empty());
    EXPECT_EQ(host.logs.back().text, "[IOP] execution outside RAM pc=0x400000");
    EXPECT_EQ(host.logs.back().level, 3);
}

TEST_F(IopEmulatorTest, AdvanceWithNothingToRunIdles) {
    machine.advance(1000);
    EXPECT_EQ(machine.cycles(), 1000u);
    EXPECT_TRUE(machine.time().idle);
    EXPECT_EQ(machine.time().idleUntil, ~uint64_t{0});
    machine.advance(5);
    EXPECT_EQ(machine.cycles(), 1005u);
}

TEST_F(IopEmulatorTest, InterruptEntryGoesToTheVectorWhenEnabled) {
    // ori t0, zero, 1; mtc0 t0, Status; loop: b loop; nop
    program(0x1000, {13u << 26 | 8u << 16 | 1, 16u << 26 | 4u << 21 | 8u << 16 | 12u << 11, b(-1), NOP});
    program(0x80, {addiu(2, 0, 5), JR_RA, NOP});
    mem().iStat = 1;
    mem().iMask = 1;
    EXPECT_EQ(machine.executor().callWithBudget(0x1000, 0, 0, 0, 0, 0, 1000), 5u);
    EXPECT_LT(machine.steps(), 20u);
    // With I_CTRL off the same code loops to its budget.
    mem().iCtrl = 0;
    EXPECT_EQ(machine.executor().callWithBudget(0x1000, 0, 0, 0, 0, 0, 100), 0u);
}

TEST_F(IopEmulatorTest, ImportsReachHandlersExportsOrTheWarning) {
    const uint32_t dmac = importTable(0x2000, "dmacman", 0x0101, 4);
    const uint32_t other = importTable(0x2100, "nosuch", 0x0102, 4);
    const uint32_t mine = importTable(0x2200, "mylib", 0x0103, 2);
    const uint32_t sema = importTable(0x2300, "thsemap", 0x0101, 2);
    // The exported function answers 42.
    program(0x3000, {JR_RA, addiu(2, 0, 42)});
    mem().write32(0x4000, ExportRegistry::kExportMagic);
    mem().write16(0x4008, 0x0104);
    mem().writeBlock(0x400C, "mylib\0\0\0", 8);
    mem().write32(0x4014, 0x2F00);
    mem().write32(0x4018, 0x3000);
    mem().write32(0x401C, 0);
    ASSERT_TRUE(machine.exports().registerTable(0x4000));

    program(0x1000, {addiu(2, 0, 9), JR_RA, NOP});
    EXPECT_EQ(machine.executor().call(dmac + 24, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(machine.executor().call(mine + 8, 0, 0, 0, 0, 0), 42u);
    const uint64_t before = machine.steps();
    EXPECT_EQ(machine.executor().call(other + 16, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(machine.steps() - before, 1u) << "an import call counts as one step";
    ASSERT_EQ(logsStarting("[IOP] unhandled import "), 1u);
    EXPECT_EQ(host.logs.back().text, "[IOP] unhandled import nosuch:2 version=0x102 pc=0x2124");
    // A library whose handler ends the call: no line, v0 as it was.
    IopCpuState c;
    c.gpr[2] = 77;
    c.pc = sema + 8;
    c.gpr[31] = 0x1FFFFF04;
    ImportCall call;
    ASSERT_TRUE(machine.exports().resolveImportStub(c.pc, 0x24000001, call));
    EXPECT_EQ(machine.dispatchImport(call, c), 2);
    EXPECT_EQ(c.gpr[2], 77u);
    EXPECT_EQ(logsStarting("[IOP] unhandled import "), 1u);
}

// While nothing takes them (no IOP time passes), CD callbacks queue up to the 4096 a
// state holds; the rest are dropped with one line. The count is the machine piece's
// third word with no module and no DMA completion.
TEST_F(IopEmulatorTest, TheCdCallbackQueueStopsAtWhatAStateHolds) {
    ImportCall call;
    call.name = "cdvdman";
    call.nameLength = 7;
    call.libraryId = kLibCdvdman;
    IopCpuState c;
    call.functionNumber = 37;
    c.gpr[4] = 0x8000;
    ASSERT_EQ(machine.dispatchImport(call, c), 0);
    call.functionNumber = 7;
    for (uint32_t i = 0; i < 4100; ++i) ASSERT_EQ(machine.dispatchImport(call, c), 0);
    std::vector<uint8_t> piece;
    ASSERT_TRUE(machine.writeIopState(piece));
    uint32_t queued;
    std::memcpy(&queued, piece.data() + 12, 4);
    EXPECT_EQ(queued, 4096u);
    EXPECT_EQ(logsStarting("[IOP] CD callback queue full"), 1u);
}

// A host whose log refuses one line by throwing: the library call that logs it throws
// from inside the import call, as a host failure would.
struct ThrowingHost : test::FakeIopHost {
    static constexpr std::string_view kRefused = "[IOP putchar] !";
    void log(int level, std::string_view text) override {
        if (text == kRefused) throw std::runtime_error("host refused the line");
        FakeIopHost::log(level, text);
    }
};

constexpr uint32_t R(uint32_t f, uint32_t s, uint32_t t, uint32_t d, uint32_t sh = 0) {
    return s << 21 | t << 16 | d << 11 | sh << 6 | f;
}
constexpr uint32_t I(uint32_t op, uint32_t s, uint32_t t, uint32_t imm) { return op << 26 | s << 21 | t << 16 | (imm & 0xFFFF); }
constexpr uint32_t jal(uint32_t target) { return 3u << 26 | (target >> 2 & 0x3FFFFFF); }

// A guest loop of import calls, run on the JIT (where the run loop serves stubs that
// compiled code reaches and enters compiled code again at once) and on the interpreter
// alone: a host library call, a call into another module's export with an argument
// loaded in the call's delay slot, and a store that rewrites the second stub's function
// number every eighth pass; between calls the export table is replaced by a newer one.
// Each call is cut at a different budget, and both machines must give the same result,
// step count, IOP time and RAM after every call.
struct ImportLoopMachine {
    explicit ImportLoopMachine(bool jit) : only(!jit) {}
    test::InterpreterOnly only;
    ThrowingHost host;
    IopEmulator machine{host};
    IopMemory& mem() { return machine.memory(); }
    void program(uint32_t at, std::initializer_list<uint32_t> words) { writeWords(mem(), at, words); }
    // An import table at 0x2000 for `library` 1.1 (eight bytes, NUL-padded) with one stub
    // at 0x2014, for function `function`.
    void importStub(const char* library, uint16_t function) {
        mem().write32(0x2000, ExportRegistry::kImportMagic);
        mem().write16(0x2008, 0x0101);
        mem().writeBlock(0x200C, library, 8);
        program(0x2014, {JR_RA, 0x24000000u | function, 0, 0});
    }
    // intrman's stubs at 0x2014: RegisterIntrHandler, EnableIntr, then `more` functions,
    // and a handler at 0x3000 for `line` that counts its calls at [0x50], registered and
    // enabled by running set-up code at 0x1800.
    void countingInterruptHandler(uint32_t line, std::initializer_list<uint16_t> more) {
        enum : uint32_t { a0 = 4, a2 = 6, t0 = 8, s0 = 16, ra = 31 };
        importStub("intrman\0", 4);
        program(0x201C, {JR_RA, 0x24000006});
        uint32_t at = 0x2024;
        for (const uint16_t function : more) {
            program(at, {JR_RA, 0x24000000u | function});
            at += 8;
        }
        program(at, {0, 0});
        program(0x3000, {I(35, 0, t0, 0x50), NOP, addiu(t0, t0, 1), I(43, 0, t0, 0x50), JR_RA, addiu(2, 0, 1)});
        program(0x1800, {R(33, ra, 0, s0), addiu(a0, 0, line), I(13, 0, a2, 0x3000), jal(0x2014), NOP, jal(0x201C),
                         addiu(a0, 0, line), R(8, s0, 0, 0), NOP});
        machine.executor().callWithBudget(0x1800, 0, 0, 0, 0, 0, 1000);
    }
    void exportTable(uint32_t at, uint16_t version, std::initializer_list<uint32_t> functions) {
        mem().write32(at, ExportRegistry::kExportMagic);
        mem().write16(at + 8, version);
        mem().writeBlock(at + 12, "mylib\0\0\0", 8);
        uint32_t f = at + 20;
        for (uint32_t w : functions) {
            mem().write32(f, w);
            f += 4;
        }
        mem().write32(f, 0);
    }
};


// One call of the loop at 0x1000 on both machines, cut at `budget`: the same result or
// the same exception, the same steps, IOP time and RAM.
void expectSameCall(ImportLoopMachine& jit, ImportLoopMachine& plain, uint32_t budget, uint32_t passes,
                    bool* threw = nullptr) {
    const uint64_t jitBefore = jit.machine.steps(), plainBefore = plain.machine.steps();
    auto call = [&](ImportLoopMachine& m, std::string& error) {
        try {
            return m.machine.executor().callWithBudget(0x1000, 0, passes, 0, 0, 0, budget);
        } catch (const std::runtime_error& e) {
            error = e.what();
            return 0xDEADu;
        }
    };
    std::string jitError, plainError;
    const uint32_t got = call(jit, jitError);
    const uint32_t want = call(plain, plainError);
    ASSERT_EQ(got, want) << "budget " << budget;
    ASSERT_EQ(jitError, plainError) << "budget " << budget;
    if (threw) *threw = !plainError.empty();
    ASSERT_EQ(jit.machine.steps() - jitBefore, plain.machine.steps() - plainBefore) << "budget " << budget;
    ASSERT_EQ(jit.machine.steps(), plain.machine.steps()) << "budget " << budget;
    ASSERT_EQ(jit.machine.cycles(), plain.machine.cycles()) << "budget " << budget;
    ASSERT_EQ(std::memcmp(jit.mem().ram(), plain.mem().ram(), IopMemory::kRamSize), 0) << "budget " << budget;
}

void buildImportLoop(ImportLoopMachine& m) {
    enum : uint32_t { v0 = 2, a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10, s0 = 16, s2 = 18, s3 = 19, s4 = 20, ra = 31 };
    auto& mem = m.mem();
    // Import tables: dmacman 1.1 (function 0) and mylib 1.3 (function 2, then 1 or 2).
    for (const auto& [at, name, version] : {std::tuple{0x2000u, "dmacman\0", 0x0101}, {0x2100u, "mylib\0\0\0", 0x0103}}) {
        mem.write32(at, ExportRegistry::kImportMagic);
        mem.write16(at + 8, static_cast<uint16_t>(version));
        mem.writeBlock(at + 12, name, 8);
    }
    m.program(0x2014, {JR_RA, 0x24000000, 0, 0});
    m.program(0x2114, {JR_RA, 0x24000002, 0, 0});
    // mylib's functions 1 and 2: a0 + 42, a0 * 2 (old table); a0 + 1000, a0 * 3 (new table).
    m.program(0x3000, {JR_RA, addiu(v0, a0, 42), JR_RA, R(0, 0, a0, v0, 1)});
    m.program(0x3010, {JR_RA, addiu(v0, a0, 1000), R(33, a0, a0, v0), JR_RA, R(33, v0, a0, v0)});
    m.exportTable(0x4000, 0x0104, {0x2F00, 0x3000, 0x3008});
    m.exportTable(0x4100, 0x0105, {0x2F00, 0x3010, 0x3018});
    // s3 -> a data word, s4 -> the mylib stub; a1 = passes.
    m.program(0x1000, {R(33, ra, 0, s0), I(15, 0, s3, 0), I(13, s3, s3, 0x5000), I(13, 0, s4, 0x2114),
                       // loop:
                       jal(0x2014), I(9, a1, a0, 0), R(33, s2, v0, s2),
                       jal(0x2114), I(35, s3, a0, 0), R(33, s2, v0, s2),
                       I(43, s3, a1, 0), I(12, a1, t0, 7), I(5, t0, 0, 6), R(2, 0, a1, t1, 3),
                       I(12, t1, t1, 1), I(9, t1, t1, 1), I(15, 0, t2, 0x2400), R(37, t1, t2, t1), I(43, s4, t1, 4),
                       // skip:
                       I(9, a1, a1, 0xFFFF), I(5, a1, 0, static_cast<uint32_t>(-17)), NOP,
                       R(8, s0, 0, 0), R(33, s2, 0, v0)});
    ASSERT_TRUE(m.machine.exports().registerTable(0x4000));
}

TEST(IopImportLoop, TheJitsImportPathMatchesTheInterpreterAtEveryBudget) {
    ImportLoopMachine jit(true), plain(false);
    buildImportLoop(jit);
    buildImportLoop(plain);
    for (uint32_t budget = 1; budget <= 420; ++budget) {
        if (budget == 300)
            for (ImportLoopMachine* m : {&jit, &plain}) {
                ASSERT_TRUE(m->machine.exports().releaseTable(0x4000));
                ASSERT_TRUE(m->machine.exports().registerTable(0x4100));
            }
        expectSameCall(jit, plain, budget, 1 + budget % 23);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // A whole run against a model of the loop on the new table, from the data word and
    // the stub's function number that the runs before left.
    uint32_t data = jit.mem().read32(0x5000, 0x5000), function = jit.mem().read32(0x2118, 0x2118) & 0xFFFF;
    uint32_t want = 0;
    for (uint32_t a1 = 40; a1 > 0; --a1) {
        want += function == 1 ? data + 1000 : 3 * data;
        data = a1;
        if (a1 % 8 == 0) function = ((a1 >> 3) & 1) + 1;
    }
    EXPECT_EQ(jit.machine.executor().callWithBudget(0x1000, 0, 40, 0, 0, 0, 100000), want);
    EXPECT_EQ(plain.machine.executor().callWithBudget(0x1000, 0, 40, 0, 0, 0, 100000), want);
    EXPECT_EQ(jit.machine.steps(), plain.machine.steps());
    EXPECT_TRUE(jit.host.logs.empty() && plain.host.logs.empty());
}

// A stub served once and then overwritten by a guest store runs as the code it now is,
// on the JIT and on the interpreter alone: its cached description goes with its words.
TEST(IopImportLoop, AStubOverwrittenAfterACallRunsAsCode) {
    for (const bool onJit : {true, false}) {
        ImportLoopMachine m(onJit);
        m.mem().write32(0x2000, ExportRegistry::kImportMagic);
        m.mem().write16(0x2008, 0x0101);
        m.mem().writeBlock(0x200C, "dmacman\0", 8);
        m.program(0x2014, {JR_RA, 0x24000004, 0, 0});
        m.program(0x1000, {I(43, 5, 4, 4), JR_RA, NOP});  // sw a0, 4(a1)
        const uint64_t before = m.machine.steps();
        EXPECT_EQ(m.machine.executor().call(0x2014, 0, 0, 0, 0, 0), 0u);
        EXPECT_EQ(m.machine.steps() - before, 1u) << "served as an import";
        // jr ra; addiu v0, zero, 5
        m.machine.executor().call(0x1000, addiu(2, 0, 5), 0x2014, 0, 0, 0);
        EXPECT_EQ(m.machine.executor().call(0x2014, 0, 0, 0, 0, 0), 5u) << (onJit ? "jit" : "interpreter");
        EXPECT_TRUE(m.host.logs.empty());
    }
}

// A loop of calls to a host function that throws on the last pass (stdio putchar of
// '!'): compiled code leaves before the exception goes on, which reaches the caller as
// on the interpreter alone, at every budget, and the machine runs on after it.
TEST(IopImportLoop, AHostFunctionThatThrowsLeavesBothPathsAlike) {
    enum : uint32_t { v0 = 2, a0 = 4, a1 = 5, s0 = 16, s2 = 18, ra = 31 };
    ImportLoopMachine jit(true), plain(false);
    for (ImportLoopMachine* m : {&jit, &plain}) {
        m->mem().write32(0x2000, ExportRegistry::kImportMagic);
        m->mem().write16(0x2008, 0x0101);
        m->mem().writeBlock(0x200C, "stdio\0\0\0", 8);
        m->program(0x2014, {JR_RA, 0x24000006, 0, 0});
        // s2 += putchar(a1 + 32) for a1 = passes .. 1; the last character is '!'.
        m->program(0x1000, {R(33, ra, 0, s0), jal(0x2014), addiu(a0, a1, 32), R(33, s2, v0, s2), addiu(a1, a1, 0xFFFF),
                            I(5, a1, 0, static_cast<uint32_t>(-5)), NOP, R(8, s0, 0, 0), R(33, s2, 0, v0)});
    }
    uint32_t thrown = 0, returned = 0;
    for (uint32_t budget = 1; budget <= 160; ++budget) {
        bool threw = false;
        expectSameCall(jit, plain, budget, 1 + budget % 9, &threw);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(jit.host.logs.size(), plain.host.logs.size()) << "budget " << budget;
        (threw ? thrown : returned) += 1;
    }
    EXPECT_GT(thrown, 40u);
    EXPECT_GT(returned, 20u);
    // A run cut at the second call, before the '!', answers what that putchar gave back.
    for (ImportLoopMachine* m : {&jit, &plain})
        EXPECT_EQ(m->machine.executor().callWithBudget(0x1000, 0, 3, 0, 0, 0, 11), static_cast<uint32_t>('"'));
}

// A stub that a guest store turns into plain code (jr ra; addiu v0, zero, 7) every fourth
// pass, and back into the stub the next time: each call runs what the words are then,
// compiled code and the interpreter alike, at every budget.
TEST(IopImportLoop, AStubRewrittenBetweenCallsRunsAsItIsOnBothPaths) {
    enum : uint32_t { v0 = 2, a1 = 5, t0 = 8, t1 = 9, t3 = 11, s0 = 16, s2 = 18, s4 = 20, ra = 31 };
    constexpr uint32_t kStubWord = 0x24000004, kCodeWord = addiu(v0, 0, 7);
    ImportLoopMachine jit(true), plain(false);
    for (ImportLoopMachine* m : {&jit, &plain}) {
        m->mem().write32(0x2000, ExportRegistry::kImportMagic);
        m->mem().write16(0x2008, 0x0101);
        m->mem().writeBlock(0x200C, "dmacman\0", 8);
        m->program(0x2014, {JR_RA, kStubWord, 0, 0});
        // s2 += f() with v0 = 5 set in the call's delay slot; every fourth pass the
        // stub's second word is flipped (xor t3) between the stub and the addiu.
        m->program(0x1000, {R(33, ra, 0, s0), I(13, 0, s4, 0x2014), I(15, 0, t3, (kStubWord ^ kCodeWord) >> 16),
                            I(13, t3, t3, (kStubWord ^ kCodeWord) & 0xFFFF),
                            // loop:
                            jal(0x2014), addiu(v0, 0, 5), R(33, s2, v0, s2), I(12, a1, t0, 3), I(5, t0, 0, 5), NOP,
                            I(35, s4, t1, 4), NOP, R(38, t1, t3, t1), I(43, s4, t1, 4),
                            // skip:
                            addiu(a1, a1, 0xFFFF), I(5, a1, 0, static_cast<uint32_t>(-12)), NOP, R(8, s0, 0, 0),
                            R(33, s2, 0, v0)});
    }
    for (uint32_t budget = 1; budget <= 320; ++budget) {
        expectSameCall(jit, plain, budget, 1 + budget % 13);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // A whole run against a model of the loop, from the word the runs before left.
    bool stub = jit.mem().read32(0x2018, 0x2018) == kStubWord;
    uint32_t want = 0;
    for (uint32_t a1 = 30; a1 > 0; --a1) {
        want += stub ? 0 : 7;
        if (a1 % 4 == 0) stub = !stub;
    }
    EXPECT_EQ(jit.machine.executor().callWithBudget(0x1000, 0, 30, 0, 0, 0, 100000), want);
    EXPECT_EQ(plain.machine.executor().callWithBudget(0x1000, 0, 30, 0, 0, 0, 100000), want);
    EXPECT_EQ(jit.machine.steps(), plain.machine.steps());
    EXPECT_TRUE(jit.host.logs.empty() && plain.host.logs.empty());
}

// A host function that runs guest code (intrman's CpuInvokeInKmode of a counting loop),
// which moves steps and IOP time inside the call: the run loop goes on from the time the
// nested call left, and counts the nested call's steps against its budget, on the JIT as
// on the interpreter alone, at every budget.
TEST(IopImportLoop, AHostFunctionThatRunsGuestCodeMovesTimeAlikeOnBothPaths) {
    enum : uint32_t { v0 = 2, a0 = 4, a1 = 5, t0 = 8, s0 = 16, s1 = 17, s2 = 18, ra = 31 };
    ImportLoopMachine jit(true), plain(false);
    for (ImportLoopMachine* m : {&jit, &plain}) {
        m->importStub("intrman\0", 14);  // CpuInvokeInKmode
        // f(a0): five turns of a loop, then a0 + 3.
        m->program(0x3000, {addiu(t0, 0, 5), addiu(t0, t0, 0xFFFF), I(5, t0, 0, static_cast<uint32_t>(-2)), NOP,
                            JR_RA, addiu(v0, a0, 3)});
        // s2 += CpuInvokeInKmode(f, a1) for a1 = passes .. 1.
        m->program(0x1000, {R(33, ra, 0, s0), I(13, 0, s1, 0x3000),
                            // loop:
                            R(33, s1, 0, a0), jal(0x2014), NOP, R(33, s2, v0, s2), addiu(a1, a1, 0xFFFF),
                            I(5, a1, 0, static_cast<uint32_t>(-6)), NOP, R(8, s0, 0, 0), R(33, s2, 0, v0)});
    }
    for (uint32_t passes = 1; passes <= 40; ++passes) {
        expectSameCall(jit, plain, 100000, passes);
        if (::testing::Test::HasFatalFailure()) return;
    }
    for (uint32_t budget = 1; budget <= 400; ++budget) {
        expectSameCall(jit, plain, budget, 1 + budget % 13);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Each pass adds its counter and 3.
    for (ImportLoopMachine* m : {&jit, &plain})
        EXPECT_EQ(m->machine.executor().callWithBudget(0x1000, 0, 10, 0, 0, 0, 100000), 55u + 30u);
    EXPECT_TRUE(jit.host.logs.empty() && plain.host.logs.empty());
}

// A host function that makes an interrupt ready (intrman EnableIntr of a line already
// raised, with interrupts on): the interrupt is taken right after the call, at the
// instruction the call returns to, by compiled code and the interpreter alike, at every
// budget. The handler notes where it was taken and masks the line again.
TEST(IopImportLoop, AnInterruptAHostFunctionMakesReadyIsTakenRightAfterTheCall) {
    enum : uint32_t { a0 = 4, a1 = 5, t0 = 8, s0 = 16, s2 = 18, k0 = 26, k1 = 27, ra = 31 };
    constexpr uint32_t kMfc0Epc = 0x40000000u | k0 << 16 | 14 << 11, kMtc0Status = 0x40800000u | t0 << 16 | 12 << 11;
    ImportLoopMachine jit(true), plain(false);
    for (ImportLoopMachine* m : {&jit, &plain}) {
        m->importStub("intrman\0", 6);  // EnableIntr(a0)
        m->program(0x80, {I(15, 0, k1, 0xBF80), I(43, k1, 0, 0x1074), kMfc0Epc, NOP, I(43, 0, k0, 0x40), R(8, k0, 0, 0), NOP});
        // Interrupts on (Status IEc), then s2 += 1 after EnableIntr(3) for a1 = passes .. 1.
        m->program(0x1000, {R(33, ra, 0, s0), I(13, 0, t0, 1), kMtc0Status,
                            // loop:
                            jal(0x2014), addiu(a0, 0, 3), addiu(s2, s2, 1), addiu(a1, a1, 0xFFFF),
                            I(5, a1, 0, static_cast<uint32_t>(-4)), NOP, R(8, s0, 0, 0), R(33, s2, 0, 2)});
        m->mem().iCtrl = 1;
        m->mem().iStat = 1u << 3;
    }
    for (uint32_t budget = 1; budget <= 200; ++budget) {
        for (ImportLoopMachine* m : {&jit, &plain}) m->mem().write32(0x40, 0);
        expectSameCall(jit, plain, budget, 1 + budget % 7);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Taken once a call, at the addiu after the first EnableIntr.
    EXPECT_EQ(jit.machine.executor().callWithBudget(0x1000, 0, 5, 0, 0, 0, 100000), 5u + 0u);
    EXPECT_EQ(jit.mem().read32(0x40), 0x1014u);
}

// A host function that turns the interrupt controller on (intrman 9) while a DMA
// completion is already due: the run leaves compiled code there and serves it, as the
// interpreter does, before the next instruction, at every budget; while the controller is
// off again (intrman 8) nothing is served. The completion's handler counts its calls, and
// each pass keeps the count it saw.
TEST(IopImportLoop, AnEventAHostFunctionLetsFallDueIsServedRightAfterTheCall) {
    enum : uint32_t { a1 = 5, t1 = 9, t2 = 10, s0 = 16, ra = 31 };
    constexpr uint32_t kLine = 36, kOn = 0x2024, kOff = 0x202C;
    ImportLoopMachine jit(true), plain(false);
    for (ImportLoopMachine* m : {&jit, &plain}) {
        m->countingInterruptHandler(kLine, {9, 8});  // intrman 9 at kOn, 8 at kOff
        // For a1 = passes .. 1: on, [0x100 + 4 * a1] = the count, off.
        m->program(0x1000, {R(33, ra, 0, s0),
                            // loop:
                            jal(kOn), NOP, I(35, 0, t1, 0x50), R(0, 0, a1, t2, 2), I(43, t2, t1, 0x100), jal(kOff), NOP,
                            addiu(a1, a1, 0xFFFF), I(5, a1, 0, static_cast<uint32_t>(-9)), NOP, R(8, s0, 0, 0),
                            R(33, t1, 0, 2)});
    }
    for (uint32_t budget = 1; budget <= 240; ++budget) {
        for (ImportLoopMachine* m : {&jit, &plain}) {
            // Off while the completion falls due a few instructions into the call.
            m->mem().iCtrl = 0;
            m->mem().dmaIrqPending = true;
            m->mem().dmaIrqNumber = kLine;
            m->mem().dmaIrqDelay = budget % 23;
        }
        expectSameCall(jit, plain, budget, 1 + budget % 5);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(jit.mem().read32(0x50), 100u);
    EXPECT_TRUE(jit.host.logs.empty() && plain.host.logs.empty());
}

// A host function that starts a DMA transfer (intrman DisableIntr writing its line,
// 0x01000000, the start bit, to SPU2 DMA channel 4's control register): the completion
// is scheduled by the next step, from where compiled code would have gone on, as on the
// interpreter alone, at every budget. Its handler counts its calls; each pass keeps the
// count it saw.
TEST(IopImportLoop, ADmaTransferAHostFunctionStartsCompletesAlikeOnBothPaths) {
    enum : uint32_t { a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10, s0 = 16, s1 = 17, ra = 31 };
    constexpr uint32_t kLine = 36, kDisable = 0x2024;
    ImportLoopMachine jit(true), plain(false);
    for (ImportLoopMachine* m : {&jit, &plain}) {
        m->countingInterruptHandler(kLine, {7});  // intrman 7 (DisableIntr) at kDisable
        // s1 = passes; for each: DisableIntr(0x01000000, DMA4 control), [0x100 + 4 * s1] =
        // the count, then 150 instructions of work, through which the completion falls due.
        m->program(0x1000, {R(33, ra, 0, s0), R(33, a0, 0, s1),
                            // loop:
                            I(15, 0, a1, 0xBF80), I(13, a1, a1, 0x10C8), jal(kDisable), I(15, 0, a0, 0x0100),
                            I(35, 0, t1, 0x50), R(0, 0, s1, t2, 2), I(43, t2, t1, 0x100), addiu(t0, 0, 50),
                            addiu(t0, t0, 0xFFFF), I(5, t0, 0, static_cast<uint32_t>(-2)), NOP,
                            addiu(s1, s1, 0xFFFF), I(5, s1, 0, static_cast<uint32_t>(-14)), NOP, R(8, s0, 0, 0),
                            R(33, t1, 0, 2)});
    }
    for (uint32_t budget = 1; budget <= 700; budget += 3) {
        // The transfer: 64 words at 0x8000, so that it completes 128 cycles on.
        for (ImportLoopMachine* m : {&jit, &plain}) {
            m->mem().write32(0x1F8010C0, 0x8000);
            m->mem().write32(0x1F8010C4, 64);
        }
        ASSERT_EQ(jit.machine.executor().callWithBudget(0x1000, 1 + budget % 6, 0, 0, 0, 0, budget),
                  plain.machine.executor().callWithBudget(0x1000, 1 + budget % 6, 0, 0, 0, 0, budget))
            << "budget " << budget;
        ASSERT_EQ(jit.machine.steps(), plain.machine.steps()) << "budget " << budget;
        ASSERT_EQ(jit.machine.cycles(), plain.machine.cycles()) << "budget " << budget;
        ASSERT_EQ(std::memcmp(jit.mem().ram(), plain.mem().ram(), IopMemory::kRamSize), 0) << "budget " << budget;
    }
    EXPECT_GT(jit.mem().read32(0x50), 100u);
}

// Random programs (mostly what compiled IOP code does, now and then an instruction only
// the step takes) in which one word in 24 calls an import stub: dmacman's, which only
// answer, and intrman's mask and controller functions, which change what the run loop
// looks at (DisableIntr also stores its line wherever a1 points). Each call turns
// interrupts on, goes to a random pc with random arguments, raised lines and a DMA
// completion on the way, and is cut at a random budget; compiled code with the import
// server and the interpreter alone give the same result, steps, IOP time, RAM and log
// lines.
TEST(IopImportLoop, RandomProgramsThatCallImportStubsMatchTheInterpreter) {
    constexpr uint32_t kDmacman = iopgen::kCodeEnd, kIntrman = kDmacman + 0x40, kEntry = kIntrman + 0x40;
    auto stub = [&](uint32_t k) { return k < 4 ? kDmacman + 20 + 8 * k : kIntrman + 20 + 8 * (k - 4); };
    uint32_t served = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        iopgen::ProgramGenerator g(seed);
        std::vector<uint32_t> code(iopgen::kCodeEnd / 4);
        for (auto& w : code) w = g.pick(24) == 0 ? jal(stub(g.pick(8))) : g.word();
        const std::vector<uint8_t> data = iopgen::dataBytes(g, false);
        ImportLoopMachine jit(true), plain(false);
        for (ImportLoopMachine* m : {&jit, &plain}) {
            m->mem().writeBlock(0, code.data(), 4 * code.size());
            m->mem().writeBlock(iopgen::kData, data.data(), data.size());
            for (const auto& [at, name, first] : {std::tuple{kDmacman, "dmacman\0", 0u}, {kIntrman, "intrman\0", 6u}}) {
                m->mem().write32(at, ExportRegistry::kImportMagic);
                m->mem().write16(at + 8, 0x0101);
                m->mem().writeBlock(at + 12, name, 8);
                for (uint32_t i = 0; i < 4; ++i) m->program(at + 20 + 8 * i, {JR_RA, 0x24000000u | (first + i)});
                m->program(at + 52, {0, 0});
            }
        }
        for (int call = 0; call < 12; ++call) {
            const uint32_t pc = 4 * g.pick(iopgen::kCodeEnd / 4), budget = 1 + g.pick(600);
            const uint32_t a0 = g.pick(2) ? g.pick(40) : iopgen::kData + 4 * g.pick(0x400);
            const uint32_t a1 = g.pick(4) ? 0 : 4 * g.pick(0x800), a2 = g.pick(0x10000), a3 = 0x1800 + 4 * g.pick(0x100);
            // Interrupts on in Status (then on to pc), raised lines, the controller on or
            // off, and now and then a DMA completion due a little later.
            const uint32_t iStat = g.pick(3) ? 0 : 1u << g.pick(32), iCtrl = g.pick(2), delay = g.pick(64);
            const bool dma = g.pick(3) == 0;
            for (ImportLoopMachine* m : {&jit, &plain}) {
                m->program(kEntry, {I(13, 0, 8, 1), 0x40886000, 2u << 26 | pc >> 2, 0});
                m->mem().iStat = iStat;
                m->mem().iCtrl = iCtrl;
                m->mem().dmaIrqPending = dma;
                m->mem().dmaIrqNumber = 36;
                m->mem().dmaIrqDelay = delay;
            }
            const uint64_t before = jit.machine.steps();
            std::string errors[2];
            uint32_t got[2] = {};
            for (int i = 0; i < 2; ++i) {
                try {
                    got[i] = (i ? plain : jit).machine.executor().callWithBudget(kEntry, a0, a1, a2, a3, 0, budget);
                } catch (const std::runtime_error& e) {
                    errors[i] = e.what();
                }
            }
            const std::string where = "seed " + std::to_string(seed) + " call " + std::to_string(call);
            ASSERT_EQ(got[0], got[1]) << where;
            ASSERT_EQ(errors[0], errors[1]) << where;
            ASSERT_EQ(jit.machine.steps(), plain.machine.steps()) << where;
            ASSERT_EQ(jit.machine.cycles(), plain.machine.cycles()) << where;
            ASSERT_EQ(jit.host.logs.size(), plain.host.logs.size()) << where;
            ASSERT_EQ(std::memcmp(jit.mem().ram(), plain.mem().ram(), IopMemory::kRamSize), 0) << where;
            served += jit.machine.steps() - before > 20;
        }
    }
    EXPECT_GT(served, 100u);
}

// A host function that writes over compiled code which runs right after the call
// (sysclib memcpy into the instruction at the return address): compiled code goes on
// with what the words are after the call, as the interpreter does, at every budget.
TEST(IopImportLoop, CodeAHostFunctionRewritesRunsAsItIsAfterTheCall) {
    enum : uint32_t { a0 = 4, a1 = 5, a2 = 6, t0 = 8, s0 = 16, s1 = 17, s2 = 18, ra = 31 };
    constexpr uint32_t kTarget = 0x1028;
    ImportLoopMachine jit(true), plain(false);
    for (ImportLoopMachine* m : {&jit, &plain}) {
        m->mem().write32(0x2000, ExportRegistry::kImportMagic);
        m->mem().write16(0x2008, 0x0101);
        m->mem().writeBlock(0x200C, "sysclib\0", 8);
        m->program(0x2014, {JR_RA, 0x2400000C, 0, 0});  // memcpy
        m->program(0x3000, {addiu(s2, s2, 1), addiu(s2, s2, 100)});
        // Each pass copies the word for the parity of s1 over the addiu at kTarget, then
        // runs it.
        m->program(0x1000, {R(33, ra, 0, s0), R(33, a1, 0, s1), I(13, 0, a0, kTarget),
                            // loop:
                            I(12, s1, t0, 1), R(0, 0, t0, t0, 2), I(13, t0, a1, 0x3000), jal(0x2014), addiu(a2, 0, 4),
                            NOP, NOP, addiu(s2, s2, 1), addiu(s1, s1, 0xFFFF), I(5, s1, 0, static_cast<uint32_t>(-10)),
                            NOP, R(8, s0, 0, 0), R(33, s2, 0, 2)});
    }
    for (uint32_t budget = 1; budget <= 260; ++budget) {
        expectSameCall(jit, plain, budget, 1 + budget % 11);
        if (::testing::Test::HasFatalFailure()) return;
    }
    uint32_t want = 0;
    for (uint32_t k = 25; k > 0; --k) want += k & 1 ? 100 : 1;
    EXPECT_EQ(jit.machine.executor().callWithBudget(0x1000, 0, 25, 0, 0, 0, 100000), want);
    EXPECT_EQ(plain.machine.executor().callWithBudget(0x1000, 0, 25, 0, 0, 0, 100000), want);
    EXPECT_EQ(jit.machine.steps(), plain.machine.steps());
    EXPECT_TRUE(jit.host.logs.empty() && plain.host.logs.empty());
}

#ifdef LQ_IRX_FIXTURE_DIR
using test::irxFixture;

TEST_F(IopEmulatorTest, AGccBuiltModuleRunsWithArgcArgv) {
    const auto image = irxFixture("crc.irx");
    const auto sym = test::irxSymbols("crc.txt");
    ASSERT_FALSE(image.empty());
    const char args[] = "one\0two";
    const IopModuleLoadResult r = machine.loadIrx("host0:mods/crc.irx", image, reinterpret_cast<const uint8_t*>(args), 7);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.moduleId, 1);
    // argc (3) + the largest sorted number (15) - argv[0][0] ('c').
    EXPECT_EQ(r.result, 3 + 15 - 'c');
    const uint32_t base = 0x10000;
    const uint32_t want = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>("relocated"), 9));
    EXPECT_EQ(mem().read32(base + sym.at("result_crc")), want);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(mem().read32(base + sym.at("numbers") + 4 * i), i);
    ASSERT_EQ(machine.modules().size(), 1u);
    const IrxModuleRecord& rec = machine.modules().at(1);
    EXPECT_EQ(rec.name, "crc.irx");
    EXPECT_EQ(rec.base, base);
    EXPECT_FALSE(rec.resident);
    EXPECT_TRUE(mem().blocks().empty()) << "the argv block is freed after the start";
    EXPECT_EQ(machine.arenaCursor(), base + rec.size);

    // A second module goes after it; the state round-trips.
    const IopModuleLoadResult r2 = machine.loadIrx("pairs.irx", irxFixture("pairs.irx"), nullptr, 0);
    EXPECT_EQ(r2.moduleId, 2);
    std::vector<uint8_t> piece;
    machine.writeIopState(piece);
    test::FakeIopHost otherHost;
    IopEmulator other(otherHost);
    ASSERT_TRUE(test::loadsWholePiece(other, piece));
    ASSERT_EQ(other.modules().size(), 2u);
    EXPECT_EQ(other.modules().at(2).base, machine.modules().at(2).base);
    EXPECT_EQ(other.modules().at(1).path, "host0:mods/crc.irx");
    EXPECT_EQ(other.arenaCursor(), machine.arenaCursor());
    EXPECT_EQ(other.memory().read32(base + sym.at("result_crc")), want);
    EXPECT_EQ(other.cycles(), machine.cycles());

    auto many = piece;
    many[4] = 0x01;
    many[5] = 0x10;  // 4097 modules
    size_t p = 0;
    EXPECT_FALSE(other.parseIopState(many.data(), many.size(), p));
    auto cut = piece;
    cut.pop_back();
    p = 0;
    EXPECT_FALSE(other.parseIopState(cut.data(), cut.size(), p));
    EXPECT_EQ(p, 0u);
}

// IOP code reaches the SPU2 model: the module writes its window (halves and a word),
// starts channel 4 and keys a voice on.
TEST_F(IopEmulatorTest, AnIrxDrivesTheSpu2ThroughItsWindowAndDma) {
    const auto image = irxFixture("spu2.irx");
    ASSERT_FALSE(image.empty());
    const IopModuleLoadResult r = machine.loadIrx("spu2.irx", image, nullptr, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result, 0x00B0) << "attributes 0x30 with status bit 7 from the DMA";
    Spu2& spu = mem().spu2();
    const uint8_t block0[4] = {0x0C, 0x04, 0x21, 0x43};
    EXPECT_EQ(std::memcmp(spu.soundRam() + 0x4000, block0, 4), 0);
    EXPECT_EQ(spu.soundRam()[0x4000 + 17], 0x03);
    EXPECT_EQ(spu.core(0).transferAddress, 0x2010u);
    EXPECT_EQ(spu.ramWriteBytes(), 32u);
    const Spu2Voice& v = spu.core(0).voices[1];
    EXPECT_EQ(v.pitch, 0x1000);
    EXPECT_EQ(v.adsr1, 0x00FF);
    EXPECT_EQ(v.volumeLeft, 32766.0f / 32768.0f);
    EXPECT_EQ(v.volumeRight, -1.0f);
    EXPECT_EQ(v.startAddress, 0x2000u);
    EXPECT_EQ(v.active, 1);
    EXPECT_EQ(v.phase, 1);
    EXPECT_EQ(spu.keyOnCount(), 1u);
    // The voice plays what the DMA brought: sample 0 of block 0 is 1.
    std::lock_guard lock(spu.mutex());
    Spu2TestAccess::stepVoice(spu, 0, 1, true, 0);
    EXPECT_EQ(v.samples[0], 1);
    EXPECT_EQ(v.samples[6], 7);
    EXPECT_EQ(v.loopAddress, 0x2000u);
}

#endif

TEST(IopNestedCalls, StacksPerLevelThenBelowTheRunningOneNeverInTheHeap) {
    const uint32_t want[] = {0x1FFEE0, 0x1FDEE0, 0x1FBEE0, 0x1F9EE0, 0x1F7EE0, 0x1F5EE0, 0x1F3EE0};
    for (uint32_t d = 0; d < 7; ++d) EXPECT_EQ(IopEmulator::nestedCallStack(d, nullptr), want[d]);
    const uint32_t sp = 0x1F3E9C;
    EXPECT_EQ(IopEmulator::nestedCallStack(7, &sp), 0x1F3E50u);
    const uint32_t heapSp = 0x150000;
    for (const uint32_t* running : {static_cast<const uint32_t*>(nullptr), &heapSp}) {
        const uint32_t fallback = IopEmulator::nestedCallStack(9, running);
        EXPECT_GE(fallback, IopMemory::kHeapEnd + 0x1000) << "room above the heap arena";
        EXPECT_LT(fallback, want[6] - 0x2000 + 1) << "below the seventh stack";
    }
}

TEST_F(IopEmulatorTest, FailedLoadsGiveTheFailureResult) {
    const IopModuleLoadResult r = machine.loadIrxFromPath("host0:missing.irx", nullptr, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.moduleId, -1);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(host.logs.back().text, "[IOP] failed to open IRX 'host0:missing.irx'");
    std::vector<uint8_t> notElf(64, 0);
    EXPECT_EQ(machine.loadIrx("x", notElf, nullptr, 0).moduleId, -1);
    EXPECT_EQ(host.logs.back().text, "[IOP] rejected invalid/non-MIPS IRX ELF");
    EXPECT_TRUE(machine.modules().empty());
}

}  // namespace

#include "iop/machine/iop_emulator.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>

#include "fake_iop_host.h"
#include "irx_fixture.h"
#include "machine_piece.h"
#include "iop/machine/export_registry.h"
#include "iop/machine/iop_cpu_state.h"
#include "iop/machine/iop_memory.h"
#include "spu2/spu2.h"
#include "spu2/spu2_test_access.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

constexpr uint32_t NOP = 0;
constexpr uint32_t JR_RA = 0x03E00008;
constexpr uint32_t addiu(uint32_t t, uint32_t s, uint32_t imm) { return 9u << 26 | s << 21 | t << 16 | (imm & 0xFFFF); }
constexpr uint32_t b(int off) { return 4u << 26 | (static_cast<uint32_t>(off) & 0xFFFF); }

struct IopEmulatorTest : ::testing::Test {
    test::FakeIopHost host;
    IopEmulator machine{host};
    IopMemory& mem() { return machine.memory(); }
    void program(uint32_t at, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            mem().write32(at, w);
            at += 4;
        }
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

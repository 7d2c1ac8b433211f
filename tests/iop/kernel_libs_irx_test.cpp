// A real IRX module (tests/iop/irx/kernel_libs_module.c, built by the mipsel cross
// compiler) calling sysmem, sysclib, stdio, ioman and intrman through its import stubs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "file_iop_host.h"
#include "irx_fixture.h"
#include "machine_piece.h"
#include "iop/machine/iop_cdvdman.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_fileio.h"
#include "iop/machine/iop_intrman.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_thread_manager.h"
#include "iop/machine/iop_timers.h"
#include "iop/machine/sif_hle.h"
#include "iop/machine/export_registry.h"
#include "tests/support/test_support.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

#ifdef LQ_IRX_FIXTURE_DIR
struct KernelLibsIrx : ::testing::Test {
    lqtest::TempDir dir;
    test::FileIopHost host;
    IopEmulator machine{host};
    std::map<std::string, uint32_t> sym = test::irxSymbols("kernel_libs.txt");
    IopModuleLoadResult loaded;

    void SetUp() override {
        std::filesystem::create_directories(dir / "data");
        std::ofstream(dir / "data" / "file.txt") << "disc text, 20 bytes";
        host.cdRoot = dir.path().string();
        const auto image = test::irxFixture("kernel_libs.irx");
        ASSERT_FALSE(image.empty());
        loaded = machine.loadIrx("host0:kernel_libs.irx", image, nullptr, 0);
    }
};

TEST_F(KernelLibsIrx, AModuleUsesTheKernelLibrariesThroughItsImports) {
    const IopModuleLoadResult& r = loaded;
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result, 0);
    IopMemory& m = machine.memory();
    auto result = [&](uint32_t i) { return m.read32(0x10000 + sym.at("results") + 4 * i); };
    // The module's block lies in the heap arena, after the argv block of its start.
    EXPECT_GE(result(0), IopMemory::kHeapBegin);
    EXPECT_LT(result(0), IopMemory::kHeapEnd);
    EXPECT_EQ(result(1), 11u) << "strlen(\"kernel libs\")";
    EXPECT_EQ(result(2), 1u) << "strtoul(\"-4294967295\") with a 32-bit long";
    EXPECT_EQ(result(3), 11u);
    EXPECT_EQ(result(4), 3u) << "the first descriptor, found through the case-insensitive fallback";
    EXPECT_EQ(result(5), 19u);
    EXPECT_EQ(result(6), 0u);
    EXPECT_EQ(result(7), 19u);
    EXPECT_EQ(result(8), 0u);
    EXPECT_EQ(result(9), 0u) << "FreeSysMemory of the block";
    EXPECT_EQ(result(11), 1u) << "interrupts were on";
    EXPECT_EQ(m.iCtrl, 1u);
    EXPECT_TRUE(machine.ioman().files().empty());
    bool printed = false;
    for (const auto& l : host.logs) printed |= l.text == "[IOP printf] module %s done\n";
    EXPECT_TRUE(printed);
    size_t unhandled = 0;
    for (const auto& l : host.logs) unhandled += l.text.rfind("[IOP] unhandled import", 0) == 0;
    EXPECT_EQ(unhandled, 0u);

    // An SPU2 DMA on core 0 completes with line 36: the module's handler runs.
    ASSERT_EQ(machine.intrman().handlers().count(36), 1u);
    m.write32(IopMemory::kDma4Control - 4, 0x00010010);
    m.write32(IopMemory::kDma4Control, 1u << 24);
    m.write32(0x1000, 0x03E00008);
    m.write32(0x1004, 0);
    machine.executor().call(0x1000, 0, 0, 0, 0, 0);  // the run that schedules the completion
    machine.advance(10000);
    EXPECT_EQ(result(10), 0xC0DEu);
}

// The module with one bit flipped in its EnableIntr stub (6 becomes 14, "call IOP function"):
// EnableIntr(36) then calls address 36, whose zeroed words run on into the module's
// start, which calls the stub again. The chain ends at the depth limit, the nested levels
// whose budgets are spent by then are abandoned, and the module's start returns.
TEST_F(KernelLibsIrx, ACallChainThatNeverEndsStopsAtTheDepthLimit) {
    auto image = test::irxFixture("kernel_libs.irx");
    auto word = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, image.data() + at, 4);
        return v;
    };
    uint32_t load = word(28);  // the program headers; the one PT_LOAD is linked at 0
    while (word(load) != 1) load += 32;
    const uint32_t stub = word(load + 4) + sym.at("EnableIntr") + 4;
    ASSERT_EQ(word(stub), 0x24000006u);
    image[stub] ^= 0x08;

    test::FileIopHost damagedHost;
    damagedHost.cdRoot = host.cdRoot;
    IopEmulator damaged(damagedHost);
    const IopModuleLoadResult r = damaged.loadIrx("host0:damaged.irx", image, nullptr, 0);
    ASSERT_GT(r.moduleId, 0);
    EXPECT_EQ(r.result, 0);
    size_t starts = 0, refusals = 0;
    for (const auto& l : damagedHost.logs) {
        starts += l.text == "[IOP printf] module %s done\n";
        refusals += l.text == "[IOP] nested call refused at depth 64 pc=0x24" && l.level == kIopLogError;
    }
    EXPECT_EQ(starts, IopEmulator::kMaxCallDepth) << "the start and each nested level up to the limit";
    EXPECT_EQ(refusals, 1u);
    EXPECT_TRUE(damaged.ioman().files().empty()) << "every level closed its file";
    // The machine goes on: a plain call still runs.
    damaged.memory().write32(0x1000, 0x03E00008);
    damaged.memory().write32(0x1004, 0x24020007);  // addiu v0, zero, 7
    EXPECT_EQ(damaged.executor().call(0x1000, 0, 0, 0, 0, 0), 7u);
}

// The machine piece carries intrman and ioman after the registry: intrman, then the
// timers, then ioman last.
TEST_F(KernelLibsIrx, TheMachinePieceCarriesHandlersAndOpenFilesInItsOrder) {
    ASSERT_TRUE(loaded.ok);
    IopCpuState cpu;
    const char path[] = "cdrom0:\\DATA\\FILE.TXT;1";
    const uint32_t kPath = machine.allocateIopHeap(sizeof path, 16);
    machine.memory().writeBlock(kPath, path, sizeof path);
    cpu.gpr[4] = kPath, cpu.gpr[5] = 1;
    ASSERT_TRUE(machine.ioman().handle(4, cpu, machine.executor()));
    const uint32_t fd = cpu.gpr[2];
    ASSERT_EQ(fd, 4u) << "the module's own file had 3";
    cpu.gpr[4] = fd, cpu.gpr[5] = 5, cpu.gpr[6] = 0;
    ASSERT_TRUE(machine.ioman().handle(8, cpu, machine.executor()));  // lseek to 5

    std::vector<uint8_t> piece, tail;
    machine.writeIopState(piece);
    machine.memory().saveState(tail);
    machine.threadManager().writeState(tail);
    machine.sif().writeState(tail);
    machine.exports().writeState(tail);
    const size_t intrmanInTail = tail.size();
    machine.intrman().writeState(tail);
    machine.timers().writeState(tail);
    machine.cd().saveState(tail);
    machine.ioman().writeState(tail);
    ASSERT_LE(tail.size(), piece.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), piece.end() - static_cast<std::ptrdiff_t>(tail.size())));

    test::FileIopHost otherHost;
    otherHost.cdRoot = host.cdRoot;
    IopEmulator other(otherHost);
    ASSERT_TRUE(test::loadsWholePiece(other, piece));
    ASSERT_EQ(other.intrman().handlers().count(36), 1u);
    EXPECT_EQ(other.intrman().handlers().at(36).argument, 0xC0DEu);
    EXPECT_TRUE(other.intrman().enabled().at(36));
    ASSERT_EQ(other.ioman().files().count(fd), 1u);
    EXPECT_EQ(other.ioman().files().at(fd).position, 5u);
    EXPECT_EQ(otherHost.open.size(), 1u) << "the file was reopened by its guest path";
    std::vector<uint8_t> again;
    other.writeIopState(again);
    EXPECT_EQ(again, piece);

    // The restored handler serves the restored line.
    EXPECT_TRUE(other.intrman().dispatchInterrupt(36, other.executor()));
    EXPECT_EQ(other.memory().read32(0x10000 + sym.at("results") + 40), 0xC0DEu);

    // A piece whose intrman part does not parse is refused whole, and ioman, read after
    // it, opens nothing.
    const size_t intrmanAt = piece.size() - tail.size() + intrmanInTail;
    test::FileIopHost thirdHost;
    thirdHost.cdRoot = host.cdRoot;
    IopEmulator third(thirdHost);
    auto bad = piece;
    bad[intrmanAt] = 2;  // intrman's version
    size_t pos = 0;
    EXPECT_FALSE(third.parseIopState(bad.data(), bad.size(), pos));
    EXPECT_EQ(pos, 0u);
    EXPECT_TRUE(thirdHost.opened.empty());

    // A vanished file refuses the whole piece, and the live machine keeps what it had.
    std::filesystem::remove(dir / "data" / "file.txt");
    pos = 0;
    EXPECT_FALSE(other.parseIopState(piece.data(), piece.size(), pos));
    EXPECT_FALSE(third.parseIopState(piece.data(), piece.size(), pos));
    EXPECT_TRUE(thirdHost.open.empty());
    EXPECT_TRUE(third.intrman().handlers().empty());
    EXPECT_EQ(other.ioman().files().size(), 1u);
    EXPECT_EQ(otherHost.open.size(), 1u);
}
#endif

}  // namespace

// A real IRX module (tests/iop/irx/kernel_libs_module.c, built by the mipsel cross
// compiler) calling sysmem, sysclib, stdio, ioman and intrman through its import stubs.
#include <gtest/gtest.h>

#include <fstream>

#include "file_iop_host.h"
#include "irx_fixture.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_fileio.h"
#include "iop/machine/iop_intrman.h"
#include "iop/machine/iop_memory.h"
#include "tests/support/test_support.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

#ifdef LQ_IRX_FIXTURE_DIR
TEST(KernelLibsIrx, AModuleUsesTheKernelLibrariesThroughItsImports) {
    lqtest::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    std::ofstream(dir / "data" / "file.txt") << "disc text, 20 bytes";
    test::FileIopHost host;
    host.cdRoot = dir.path().string();
    IopEmulator machine(host);
    const auto image = test::irxFixture("kernel_libs.irx");
    const auto sym = test::irxSymbols("kernel_libs.txt");
    ASSERT_FALSE(image.empty());
    const IopModuleLoadResult r = machine.loadIrx("host0:kernel_libs.irx", image, nullptr, 0);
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
#endif

}  // namespace

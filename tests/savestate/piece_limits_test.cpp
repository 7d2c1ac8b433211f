// A state that saves must load again. Each row drives one saved piece one past its
// reader's limit through the piece's own calls, then takes a whole save state: either
// the save refuses with its line (and writes no file), or the state it wrote loads back.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "io/vag_capture.h"
#include "iop/iop_core.h"
#include "iop/machine/export_registry.h"
#include "iop/machine/iop_cpu_state.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "iop/sif/sif_command.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"

namespace {

// One past the 4096 entries most tables' readers accept.
constexpr uint32_t kOnePast = 4097;

struct PieceLimitCase {
    const char* name;
    // Fills the piece through its public calls, one past what its reader accepts.
    void (*overfill)(PS2Runtime& runtime);
    // The save's line when the piece refuses; null when the piece is bounded where it
    // grows and the state must load again.
    const char* refusal;
};
void PrintTo(const PieceLimitCase& c, std::ostream* os) { *os << c.name; }

void callStub(void (*stub)(uint8_t*, R5900Context&, PS2Runtime&), PS2Runtime& runtime, uint32_t a0, uint32_t a1 = 0,
              uint32_t a2 = 0) {
    R5900Context ctx;
    ctx.gpr[r5900::kRegA0] = GuestQuad{a0, 0};
    ctx.gpr[r5900::kRegA1] = GuestQuad{a1, 0};
    ctx.gpr[r5900::kRegA2] = GuestQuad{a2, 0};
    stub(runtime.memory().getRDRAM(), ctx, runtime);
}

void openVagFiles(PS2Runtime&) {
    const uint8_t header[16] = {'V', 'A', 'G', 'p'};
    for (uint32_t fd = 0; fd < kVagCaptureMaxCount + 1; ++fd) vagCaptureOnRead(int32_t(100 + fd), header, 16, 0x2000);
}

void setSoftRegisters(PS2Runtime& runtime, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) callStub(ps2_stubs::sceSifSetSreg, runtime, i, i + 1);
}
void setSoftRegistersOnePast(PS2Runtime& runtime) { setSoftRegisters(runtime, kOnePast); }
void setSoftRegistersToTheLimit(PS2Runtime& runtime) { setSoftRegisters(runtime, kOnePast - 1); }

void addCommandHandlers(PS2Runtime& runtime) {
    for (uint32_t i = 0; i < kOnePast; ++i) callStub(ps2_stubs::sceSifAddCmdHandler, runtime, i, 0x100000, i);
}

// The reset leaves four registers set; 4093 more make 4097.
void setSifRegisters(PS2Runtime&) {
    for (uint32_t i = 0; i < kOnePast - 4; ++i) ps2_stubs::sifSetRegister(0x1000 + i, i);
}

qorv::iop::detail::ImportCall cdvdmanCall(uint16_t function) {
    qorv::iop::detail::ImportCall call;
    call.name = "cdvdman";
    call.nameLength = 7;
    call.functionNumber = function;
    call.libraryId = qorv::iop::detail::kLibCdvdman;
    return call;
}

// Seeks with a callback set, with no IOP time passing to take the callbacks.
void queueCdCallbacks(PS2Runtime& runtime) {
    qorv::iop::detail::IopEmulator& machine = runtime.iopCore()->machine();
    qorv::iop::detail::IopCpuState c;
    c.gpr[4] = 0x8000;
    ASSERT_EQ(machine.dispatchImport(cdvdmanCall(37), c), 0);
    for (uint32_t i = 0; i < kOnePast; ++i) {
        c.gpr[4] = i;
        ASSERT_EQ(machine.dispatchImport(cdvdmanCall(7), c), 0);
    }
}

void registerExportTables(PS2Runtime& runtime, uint32_t count) {
    qorv::iop::detail::IopEmulator& machine = runtime.iopCore()->machine();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = 0x10000 + 32 * i;
        machine.memory().write32(at, qorv::iop::detail::ExportRegistry::kExportMagic);
        machine.memory().writeBlock(at + 12, "lim\0\0\0\0\0", 8);
        machine.memory().write32(at + 20, 0x3000);
        ASSERT_TRUE(machine.exports().registerTable(at)) << i;
    }
}
void registerExportTablesOnePast(PS2Runtime& runtime) { registerExportTables(runtime, kOnePast); }
void registerExportTablesToTheLimit(PS2Runtime& runtime) { registerExportTables(runtime, kOnePast - 1); }

const PieceLimitCase kPieceLimitCases[] = {
    {"VagCaptures", openVagFiles, nullptr},
    {"SifSoftRegisters", setSoftRegistersOnePast,
     "save state refused: SIF soft registers (4097) above the limit of 4096"},
    {"SifSoftRegistersAtTheLimit", setSoftRegistersToTheLimit, nullptr},
    {"SifCommandHandlers", addCommandHandlers,
     "save state refused: SIF command handlers (4097) above the limit of 4096"},
    {"SifRegisters", setSifRegisters, "save state refused: SIF registers (4097) above the limit of 4096"},
    {"IopCdCallbacks", queueCdCallbacks, nullptr},
    {"IopExportTables", registerExportTablesOnePast,
     "save state refused: IOP export tables (4097) above the limit of 4096"},
    {"IopExportTablesAtTheLimit", registerExportTablesToTheLimit, nullptr},
};

class PieceLimitTest : public ::testing::TestWithParam<PieceLimitCase> {
protected:
    void SetUp() override {
        tidy();
        rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->memory().initialize(0x2000000));
        ASSERT_TRUE(rt->syncCoreSubsystems());
        ASSERT_NE(rt->iopCore(), nullptr);
        rt->loadedEntryPoint = 0x100008;
        rt->loadedModules.push_back({"PLIM.01E", 0x100000, 0x4000, 1});
        path = dir / "slot1.ps2state";
    }
    void TearDown() override { tidy(); }
    // The process-wide pieces the rows fill.
    static void tidy() {
        vagCaptureReset();
        ps2_stubs::sifCommandTableResetLocked();
    }

    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    std::unique_ptr<PS2Runtime> rt;
    std::filesystem::path path;
};

TEST_P(PieceLimitTest, TheSaveRefusesOrLoadsAgain) {
    const PieceLimitCase& c = GetParam();
    c.overfill(*rt);
    if (HasFatalFailure()) return;
    std::string error;
    const bool saved = rt->saveState(path.string(), error);
    if (c.refusal) {
        EXPECT_FALSE(saved);
        EXPECT_EQ(error, c.refusal);
        EXPECT_FALSE(std::filesystem::exists(path));
        return;
    }
    ASSERT_TRUE(saved) << error;
    EXPECT_TRUE(rt->restoreSaveState(path.string(), error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Pieces, PieceLimitTest, ::testing::ValuesIn(kPieceLimitCases),
                         [](const ::testing::TestParamInfo<PieceLimitCase>& info) { return info.param.name; });

}  // namespace

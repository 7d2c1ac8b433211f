// A state that saves must load again. Each row drives one saved piece one past its
// reader's limit through the piece's own calls, then takes a whole save state: either
// the save refuses with its line (and writes no file), or the state it wrote loads back.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "io/fio_stubs.h"
#include "io/guest_file_table.h"
#include "io/memcard_state_piece.h"
#include "io/memcard_stubs.h"
#include "io/vag_capture.h"
#include "iop/iop_core.h"
#include "iop/machine/export_registry.h"
#include "iop/machine/iop_cpu_state.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "iop/sif/sif_command.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"
#include "spu2/spu2.h"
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
              uint32_t a2 = 0, uint32_t a3 = 0) {
    R5900Context ctx;
    ctx.gpr[r5900::kRegA0] = GuestQuad{a0, 0};
    ctx.gpr[r5900::kRegA1] = GuestQuad{a1, 0};
    ctx.gpr[r5900::kRegA2] = GuestQuad{a2, 0};
    ctx.gpr[r5900::kRegA3] = GuestQuad{a3, 0};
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

constexpr uint32_t kNameAddress = 0x1000;

// A libmc call on card 0 with a name in guest memory.
void cardCall(void (*stub)(uint8_t*, R5900Context&, PS2Runtime&), PS2Runtime& runtime, const std::string& name) {
    std::memcpy(runtime.memory().getRDRAM() + kNameAddress, name.c_str(), name.size() + 1);
    callStub(stub, runtime, 0, 0, kNameAddress);
}

// Five folders of 200 bytes make a card path of 1005 bytes; the sixth, of 19, would
// take the current directory to 1025, one past the 1024 the piece holds.
void nestCurrentDirectory(PS2Runtime& runtime) {
    for (const char letter : std::string("abcdez")) {
        const std::string name(letter == 'z' ? 19 : 200, letter);
        cardCall(ps2_stubs::sceMcMkdir, runtime, name);
        cardCall(ps2_stubs::sceMcChdir, runtime, name);
    }
    EXPECT_LE(memcardDebugSnapshot().ports[0].currentDir.size(), 1024u);
}

// The guest file table's piece holds 4096 descriptors; the guest asks for 4097 (memory
// files, which take no host descriptor).
void openGuestFiles(PS2Runtime& runtime) {
    const std::string name = "rom0:ROMVER";
    std::memcpy(runtime.memory().getRDRAM() + kNameAddress, name.c_str(), name.size() + 1);
    for (int i = 0; i < 4097; ++i) callStub(ps2_stubs::fioOpen, runtime, kNameAddress, 1);
    EXPECT_LE(runtime.fileTable().list().size(), 4096u);
}

// The header holds 63 bytes of the key; the boot file's name has 70.
void nameTheGameLong(PS2Runtime& runtime) { runtime.loadedModules.front().name = std::string(70, 'k'); }

// A voice keyed on at an end block without repeat, at the highest pitch: its third
// step of 4096ths takes it to index 30 of the block when the block ends and the voice
// stops, while the block reader takes at most 28.
void stopAVoiceOnAnEndBlock(PS2Runtime& runtime) {
    Spu2& spu = runtime.iopCore()->machine().memory().spu2();
    constexpr uint32_t kBlock = 0x1000, n = 4;  // halfword address; voice 4 of core 0
    uint8_t* b = spu.soundRam() + kBlock * 2;
    b[0] = 0x0C;  // shift 12: each nibble is its sample
    b[1] = 0x01;  // end, no repeat
    std::memset(b + 2, 0x11, 14);
    spu.writeRegister(0x1C0 + n * 12 + 0, 0);
    spu.writeRegister(0x1C0 + n * 12 + 2, static_cast<uint16_t>(kBlock));
    spu.writeRegister(n * 0x10 + 4, 0x3FFF);
    spu.writeRegister(0x1A0, 1u << n);
    spu.advance(768 * 64);  // 64 frames: the block's 28 samples run out in 10
    std::lock_guard lock(spu.mutex());
    EXPECT_FALSE(spu.core(0).voices[n].active);
}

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
    {"MemcardCurrentDirectory", nestCurrentDirectory, nullptr},
    {"GameKeyOf70Bytes", nameTheGameLong, nullptr},
    {"GuestFileDescriptors", openGuestFiles, nullptr},
    {"Spu2SampleIndexAfterAnEndBlockStop", stopAVoiceOnAnEndBlock, nullptr},
};

class PieceLimitTest : public ::testing::TestWithParam<PieceLimitCase> {
protected:
    void SetUp() override {
        tidy();
        paths = ioPathConfig();
        IoPathConfig cards = paths;
        cards.mc0Folder = dir / "mc0";
        ioPathConfig() = cards;
        rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->memory().initialize(0x2000000));
        ASSERT_TRUE(rt->syncCoreSubsystems());
        ASSERT_NE(rt->iopCore(), nullptr);
        rt->loadedEntryPoint = 0x100008;
        rt->loadedModules.push_back({"PLIM.01E", 0x100000, 0x4000, 1});
        callStub(ps2_stubs::mcResetCards, *rt, 0);
        path = dir / "slot1.ps2state";
    }
    void TearDown() override {
        // The memory-card store is process-wide: leave it at the root of no card.
        if (rt) callStub(ps2_stubs::mcResetCards, *rt, 0);
        rt.reset();
        ioPathConfig() = paths;
        tidy();
    }
    // The process-wide pieces the rows fill.
    static void tidy() {
        vagCaptureReset();
        ps2_stubs::sifCommandTableResetLocked();
    }

    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    IoPathConfig paths;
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

/*
 * These tests drive the ioman handler the way guest code would: arguments go into CPU registers, a
 * function number picks the operation, and the answer is read back from register 2. A shared
 * fixture supplies a temporary disc root holding one known file, guest memory, a host backed by
 * real files and an executor that records calls. The tests cover path lookup, descriptors,
 * drivers, device control and saving or restoring state. The last one goes through a whole
 * emulator instead, entering by an import stub.
 */
#include "iop/machine/iop_fileio.h"

#include <gtest/gtest.h>

#include <fstream>

#include "file_iop_host.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "tests/support/test_support.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;
namespace fs = std::filesystem;

namespace {

// Takes the place of the guest CPU, so driver callbacks can point at addresses that hold no code.
// Each call is logged with its pc, a0 and gp, and answers with whatever the test last put in
// result.
struct RecordingExecutor : IopGuestExecutor {
    struct Call {
        uint32_t pc, a0, gp;
    };
    std::vector<Call> calls;
    uint32_t result = 0;
    uint32_t call(uint32_t pc, uint32_t a0, uint32_t, uint32_t, uint32_t, uint32_t gp) override {
        calls.push_back({pc, a0, gp});
        return result;
    }
    uint32_t callWithBudget(uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                            uint32_t) override {
        return call(pc, a0, a1, a2, a3, gp);
    }
};

constexpr uint32_t kPath = 0x1000;
constexpr uint32_t kBuf = 0x4000;

// Member order matters: the handler keeps working with host and mem, and its destruction closes
// host files, so both are declared before it and outlive it.
struct IomanTest : ::testing::Test {
    lqtest::TempDir dir;
    test::FileIopHost host;
    IopMemory mem;
    RecordingExecutor exec;
    // Held by pointer so that a test can destroy the handler early and still inspect the host.
    std::unique_ptr<IomanHle> io = std::make_unique<IomanHle>(host, mem);
    IopCpuState cpu;

    IomanTest() {
        host.cdRoot = dir.path().string();
        fs::create_directories(dir / "Data");
        // 303 bytes in all: the distinct tail lets a read near the end prove its position. The
        // temporary stream closes at the end of the statement, so the data is on disk before a
        // test opens it.
        std::ofstream(dir / "Data" / "file.bin", std::ios::binary) << std::string(300, 'x') << "END";
    }
    // Sets only registers 4 to 6; others, such as 28 and 29, keep what the test put there.
    int32_t call(uint16_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
        cpu.gpr[4] = a0, cpu.gpr[5] = a1, cpu.gpr[6] = a2;
        EXPECT_TRUE(io->handle(fn, cpu, exec)) << fn;
        return static_cast<int32_t>(cpu.gpr[2]);
    }
    int32_t open(const std::string& path, uint32_t flags = 1) {
        // The extra byte copies the terminating zero, which ends the guest string even if a longer
        // path was there before.
        mem.writeBlock(kPath, path.c_str(), path.size() + 1);
        return call(4, kPath, flags);
    }
};

TEST_F(IomanTest, FallbackPathsAreNormalisedUnderTheCdRootIgnoringCase) {
    const std::string want = (dir / "Data" / "file.bin").string();
    EXPECT_EQ(resolveIopHostPath(host, "cdrom0:\\DATA\\FILE.BIN;1"), want);
    EXPECT_EQ(resolveIopHostPath(host, "\\Data/file.bin"), want);
    EXPECT_EQ(resolveIopHostPath(host, "cdfs://data/FILE.bin;7"), want);
    EXPECT_EQ(resolveIopHostPath(host, "cdrom0:\\DATA\\NONE.BIN"), "");
    EXPECT_EQ(resolveIopHostPath(host, ""), "");
    // An entry here is returned with no check that the path exists, unlike the lookup under the
    // disc root.
    host.resolved["host0:x"] = "/some/where";
    EXPECT_EQ(resolveIopHostPath(host, "host0:x"), "/some/where") << "the host's own answer is taken as it is";
    host.cdRoot.clear();
    EXPECT_EQ(resolveIopHostPath(host, "cdrom0:\\DATA\\FILE.BIN;1"), "");
}

TEST_F(IomanTest, FallbackPathsMayNotLeaveTheCdRoot) {
    // The file really exists beside the root, so a refusal below can't be put down to a missing
    // file.
    const fs::path outside = dir.path().parent_path() / (dir.path().filename().string() + "-secret");
    std::ofstream(outside) << "secret";
    const std::string climb = "cdrom0:\\..\\" + outside.filename().string();
    EXPECT_EQ(resolveIopHostPath(host, climb), "");
    EXPECT_EQ(resolveIopHostPath(host, "cdrom0:DATA/../../" + outside.filename().string()), "");
    // Going up is allowed as long as the path stays inside: DATA/.. comes back to the root itself,
    // whereas DATA/../../ ends one level above it.
    EXPECT_EQ(resolveIopHostPath(host, "cdrom0:DATA/../Data/file.bin"), (dir / "Data" / "file.bin").string());
    EXPECT_EQ(open(climb), -1);
    fs::remove(outside);
}

TEST_F(IomanTest, DescriptorsReadSeekAndClose) {
    const int32_t fd = open("cdrom0:\\DATA\\FILE.BIN;1");
    EXPECT_EQ(fd, 3);
    EXPECT_EQ(open("cdrom0:\\DATA\\FILE.BIN;1"), 4);
    EXPECT_EQ(call(5, 3), 0);
    EXPECT_EQ(call(5, 3), -1);
    EXPECT_EQ(open("Data/file.bin"), 5) << "closing 3 does not make it available again";
    EXPECT_EQ(open("cdrom0:\\NOPE"), -1);

    EXPECT_EQ(call(6, 4, kBuf, 0), 0);
    EXPECT_EQ(call(6, 4, kBuf, static_cast<uint32_t>(-1)), -1);
    EXPECT_EQ(call(6, 99, kBuf, 4), -1);
    // From here the position can be followed: the read moves it from 0 to 100, then -60 gives 40,
    // and -100 from there would be -60 but stops at 0.
    EXPECT_EQ(call(6, 4, kBuf, 100), 100);
    EXPECT_EQ(mem.read8(kBuf + 99), 'x');
    EXPECT_EQ(call(8, 4, 0, 1), 100);
    EXPECT_EQ(call(8, 4, static_cast<uint32_t>(-60), 1), 40);
    EXPECT_EQ(call(8, 4, static_cast<uint32_t>(-100), 1), 0);
    EXPECT_EQ(call(8, 4, 0, 2), 303) << "origin 2 gives the size";
    EXPECT_EQ(call(8, 4, 0, 3), -1);
    EXPECT_EQ(call(6, 4, kBuf, 16), 0) << "at the end of the file";
    EXPECT_EQ(call(8, 4, 300, 0), 300);
    // Only 3 of the 16 bytes asked for remain after offset 300, so a short count is returned, not
    // an error.
    EXPECT_EQ(call(6, 4, kBuf, 16), 3);
    EXPECT_EQ(mem.readString(kBuf, 3), "END");
    EXPECT_EQ(call(7, 1, kBuf, 12), 12);
    EXPECT_EQ(call(7, 4, kBuf, 12), -1);
    EXPECT_EQ(call(9), 0);
    // A marker value: a function the handler declines must return false and leave the result
    // register alone. This calls handle directly because the fixture's call expects true.
    cpu.gpr[2] = 55;
    for (uint16_t fn : {3, 10, 19, 22, 28, 30, 32}) EXPECT_FALSE(io->handle(fn, cpu, exec)) << fn;
    EXPECT_EQ(cpu.gpr[2], 55u);
}

TEST_F(IomanTest, AReadThatCannotFitInRamIsRefusedWithThePositionKept) {
    const int32_t fd = open("Data/file.bin");
    EXPECT_EQ(call(8, fd, 10, 0), 10);
    const size_t reads = host.reads;
    // 16 bytes starting 8 before the end of RAM would overrun by 8. The same address with 8 bytes
    // fits exactly and succeeds at the end of the test.
    EXPECT_EQ(call(6, fd, IopMemory::kRamSize - 8, 16), -1);
    EXPECT_EQ(call(6, fd, IopMemory::kScratchBase, 4), -1) << "outside RAM";
    EXPECT_EQ(call(6, fd, 0x7FFFFFF0, 0x7FFFFFFF), -1) << "no host buffer of 2 GiB";
    EXPECT_EQ(host.reads, reads) << "refused before the host file is read";
    EXPECT_EQ(call(8, fd, 0, 1), 10);
    EXPECT_EQ(call(6, fd, IopMemory::kRamSize - 8, 8), 8);
}

TEST_F(IomanTest, OpenFilesStopAtWhatAStateCanCarry) {
    // The open limit and the state format must agree: a completely full table has to be accepted
    // again by readState.
    for (size_t i = 0; i < IomanHle::kMaxOpenFiles; ++i) ASSERT_GE(open("Data/file.bin"), 3);
    EXPECT_EQ(open("Data/file.bin"), -1);
    std::vector<uint8_t> piece;
    io->writeState(piece);
    IomanHle other(host, mem);
    size_t pos = 0;
    EXPECT_TRUE(other.readState(piece.data(), piece.size(), pos));
}

TEST_F(IomanTest, DriversAreAddedInitialisedAndDeleted) {
    // Lays out a driver descriptor in guest memory: name pointer at offset 0, operations pointer
    // at 16, and in the operations table initialise first, deinitialise second. For 0x8000 the
    // name lies at 0x8100.
    auto descriptor = [&](uint32_t at, const char* name, uint32_t ops, uint32_t init, uint32_t deinit) {
        mem.writeBlock(at + 0x100, name, std::strlen(name) + 1);
        mem.write32(at, at + 0x100);
        mem.write32(at + 16, ops);
        mem.write32(ops, init);
        mem.write32(ops + 4, deinit);
    };
    cpu.gpr[28] = 0x1234;
    descriptor(0x8000, "cdfs", 0x8200, 0x9000, 0x9100);
    EXPECT_EQ(call(20, 0x8000), 0);
    ASSERT_EQ(exec.calls.size(), 1u);
    EXPECT_EQ(exec.calls[0].pc, 0x9000u);
    EXPECT_EQ(exec.calls[0].a0, 0x8000u);
    EXPECT_EQ(exec.calls[0].gp, 0x1234u);
    exec.result = static_cast<uint32_t>(-5);
    descriptor(0x8400, "bad", 0x8600, 0x9000, 0);
    EXPECT_EQ(call(20, 0x8400), -1);
    EXPECT_EQ(io->drivers().size(), 1u) << "an initialise of -5 leaves no driver";
    exec.result = 0;
    EXPECT_EQ(call(20, 0), -1);
    descriptor(0x8800, "", 0x8A00, 0, 0);
    EXPECT_EQ(call(20, 0x8800), -1);
    // With cdfs already present, these fifteen fill the table to sixteen. Descriptors are 0x400
    // apart, so the name at +0x100 and table at +0x200 never overlap a neighbour.
    for (int i = 1; i < 16; ++i) {
        const uint32_t at = 0xA000 + 0x400 * i;
        descriptor(at, ("dev" + std::to_string(i)).c_str(), at + 0x200, 0, 0);
        EXPECT_EQ(call(20, at), 0) << i;
    }
    descriptor(0xF000, "new", 0xF200, 0, 0);
    EXPECT_EQ(call(20, 0xF000), -1) << "the seventeenth driver";
    // Changing gp before the removal shows that the value from registration is used, not the
    // current one.
    cpu.gpr[28] = 0x5555;
    mem.writeBlock(kPath, "cdfs", 5);
    EXPECT_EQ(call(21, kPath), 0);
    EXPECT_EQ(exec.calls.back().pc, 0x9100u);
    EXPECT_EQ(exec.calls.back().gp, 0x1234u) << "the driver's own gp";
    EXPECT_EQ(call(21, kPath), -1);
    EXPECT_EQ(io->drivers().size(), 15u);
    EXPECT_EQ(io->drivers().front().name, "dev1");
}

TEST_F(IomanTest, DeviceControlAnswersForCdromOnly) {
    auto devctl = [&](const char* name, uint32_t request) {
        mem.writeBlock(kPath, name, std::strlen(name) + 1);
        // A marker value, so an untouched output word can be told from a written one; the call
        // returns 0 either way.
        mem.write32(kBuf, 0xEEEEEEEE);
        // Arguments past the fourth are passed on the stack, after 16 bytes reserved for the
        // register ones: the output address is at sp+16 and its length at sp+20.
        cpu.gpr[29] = 0x6000;
        mem.write32(0x6010, kBuf);
        mem.write32(0x6014, 4);
        EXPECT_EQ(call(29, kPath, request), 0);
        return mem.read32(kBuf);
    };
    EXPECT_EQ(devctl("CDROM0:", 0x4325), 2u);
    EXPECT_EQ(devctl("cdrom0:", 0x4320), 0u);
    EXPECT_EQ(devctl("host0:", 0x4325), 0xEEEEEEEEu);
    // A mere beginning of the device name must not match.
    EXPECT_EQ(devctl("cdro", 0x4325), 0xEEEEEEEEu);
}

TEST_F(IomanTest, RestoreReopensByGuestPathAndRefusesAVanishedFile) {
    // The unusual flags value and the seek below give the restored entry something other than
    // defaults to carry.
    const int32_t fd = open("cdrom0:\\DATA\\FILE.BIN;1", 0x11);
    call(8, fd, 123, 0);
    std::vector<uint8_t> piece;
    io->writeState(piece);

    test::FileIopHost otherHost;
    otherHost.cdRoot = host.cdRoot;
    IomanHle other(otherHost, mem);
    size_t pos = 0;
    ASSERT_TRUE(other.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    ASSERT_EQ(other.files().count(3), 1u);
    EXPECT_EQ(other.files().at(3).position, 123u);
    EXPECT_EQ(other.files().at(3).flags, 0x11u);
    EXPECT_EQ(other.files().at(3).path, "cdrom0:\\DATA\\FILE.BIN;1");
    EXPECT_EQ(other.nextFd(), 4u);
    EXPECT_EQ(otherHost.open.size(), 1u);

    // The file is gone: the piece is refused, nothing changes and nothing stays open.
    fs::remove(dir / "Data" / "file.bin");
    test::FileIopHost thirdHost;
    thirdHost.cdRoot = host.cdRoot;
    IomanHle third(thirdHost, mem);
    pos = 0;
    EXPECT_FALSE(third.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, 0u);
    EXPECT_TRUE(third.files().empty());
    EXPECT_TRUE(thirdHost.open.empty());
    // The live table keeps its files when a restore fails.
    pos = 0;
    // This handler already has descriptor 3 open, so the failed restore must neither replace that
    // entry nor close its host file.
    EXPECT_FALSE(other.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(other.files().size(), 1u);
    EXPECT_EQ(otherHost.open.size(), 1u);
}

TEST_F(IomanTest, RestoreRefusesMalformedPiecesAndClosesOnReset) {
    open("Data/file.bin");
    std::vector<uint8_t> piece;
    io->writeState(piece);
    auto bad = piece;
    bad[0] = 2;
    size_t pos = 0;
    EXPECT_FALSE(io->readState(bad.data(), bad.size(), pos));
    bad = piece;
    bad.pop_back();
    EXPECT_FALSE(io->readState(bad.data(), bad.size(), pos));
    bad = piece;
    // The count is stored low byte first: 0x01 + 0x01 * 256 = 257. The same pos is reused
    // throughout, which works because a refused piece leaves it at 0.
    bad[8] = 0x01, bad[9] = 0x01;  // 257 drivers
    EXPECT_FALSE(io->readState(bad.data(), bad.size(), pos));
    EXPECT_EQ(host.open.size(), 1u) << "refused pieces leave nothing open";
    // This resets the handler, closing its files and starting descriptors at 3 again; io.reset()
    // further down destroys the object itself.
    io->reset();
    EXPECT_TRUE(host.open.empty());
    EXPECT_EQ(open("Data/file.bin"), 3);
    io.reset();
    EXPECT_TRUE(host.open.empty()) << "destruction closes the host files";
}

// Through the machine: an import stub of ioman reaches the handler.
TEST(IomanMachine, ImportsOfTheFileLibraryAreServed) {
    lqtest::TempDir dir;
    std::ofstream(dir / "a.txt") << "hello";
    test::FileIopHost host;
    host.cdRoot = dir.path().string();
    IopEmulator machine(host);
    IopMemory& m = machine.memory();
    // Builds an import table by hand: header word, library name padded to 8 bytes at offset 12,
    // then the first stub at 0x2014.
    m.write32(0x2000, 0x41E00000);
    m.writeBlock(0x200C, "ioman\0\0\0", 8);
    m.write32(0x2014, 0x03E00008);
    // Sits in the delay slot of the jump back to the caller. It adds 4 to register zero, which
    // does nothing, but its low half carries function number 4, open.
    m.write32(0x2018, 0x24000004);
    m.write32(0x201C, 0);
    m.write32(0x2020, 0);
    m.writeBlock(0x3000, "cdrom0:\\A.TXT;1", 16);
    // Entering at the stub with a path and flags 1 must yield 3, the first file descriptor.
    EXPECT_EQ(machine.executor().call(0x2014, 0x3000, 1, 0, 0, 0), 3u);
    EXPECT_EQ(machine.ioman().files().size(), 1u);
}

}  // namespace

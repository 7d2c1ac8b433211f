// The SIF module registry, the module-load stubs and the SIF RPC save piece.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "iop/sif/sif_module_registry.h"
#include "iop/sif/sif_rpc.h"
#include "kernel/osd_config.h"
#include "kernel/sif_rpc_state.h"
#include "kernel/sif_syscalls.h"
#include "runtime/ps2_runtime.h"

using namespace ps2_stubs;

namespace {

// The registry outlives each test, so tests start by emptying it. Ids start again at 1, as 0 is
// not a valid module id.
void clearRegistry() {
    SifModuleRegistry& r = sifModuleRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byId.clear();
    r.idByPath.clear();
    r.nextId = 1;
    r.moduleLogs = 0;
}

// Takes the map mutex itself, because the functions ending in Locked expect it to be held. A
// caller must not hold it already: std::mutex is not recursive. The client id and sequence
// counters are not set here.
void clearRpcMaps() {
    std::lock_guard<std::mutex> lock(sifRpcMapMutex());
    SifRpcState& s = sifRpcStateLocked();
    s.clients.clear();
    s.servers.clear();
    sifRpcHistoryClearLocked(s);
}

TEST(SifModuleRegistryTest, LoadsUnderPathsAndIds) {
    clearRegistry();
    EXPECT_EQ(recordSifModuleLoad("cdrom0:\\MODULES\\SIO2MAN.IRX;1", 3), 3);
    EXPECT_EQ(recordSifModuleLoad("cdrom0:\\MODULES\\SIO2MAN.IRX;1", 3), 3);
    {
        SifModuleRegistry& r = sifModuleRegistry();
        // Held only for this inner scope, so it is released before the next loads are recorded.
        std::lock_guard<std::mutex> lock(r.mutex);
        ASSERT_EQ(r.byId.size(), 1u);
        EXPECT_EQ(r.byId[3].refCount, 2);
        // Paths are compared in a normal form: lower case, forward slashes and no ;1 suffix. That
        // is why the second load raised the count instead of adding an entry.
        EXPECT_EQ(r.byId[3].normalizedPath, "cdrom0:/modules/sio2man.irx");
    }
    recordSifModuleLoad("host0:a.irx", 5);
    // Loading a path under a new id retires the old one: id 5 ends unloaded with count 0, and the
    // path now leads to 7.
    recordSifModuleLoad("host0:a.irx", 7);
    recordSifModuleLoad("host0:b.irx", 3);  // id 3 moves to another path
    SifModuleRegistry& r = sifModuleRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_FALSE(r.byId[5].loaded);
    EXPECT_EQ(r.byId[5].refCount, 0);
    EXPECT_TRUE(r.byId[7].loaded);
    EXPECT_EQ(r.idByPath["host0:a.irx"], 7);
    // One past the highest id given, 7, so ids the registry hands out itself do not meet a
    // recorded one.
    EXPECT_EQ(r.nextId, 8);
    // Id 3 now belongs to b.irx, so the old path no longer leads to it, and its count restarts at
    // 1 instead of growing from 2.
    EXPECT_EQ(r.idByPath.count("cdrom0:/modules/sio2man.irx"), 0u);
    EXPECT_EQ(r.byId[3].refCount, 1);
    EXPECT_EQ(recordSifModuleLoad("", 9), -1);
    EXPECT_EQ(recordSifModuleLoad("x", 0), -1);
}

TEST(SifModuleRegistryTest, TheOsdWordIsSanitised) {
    // 0x6006 has bits 1, 2, 13 and 14 set, and only bit 13 survives: 0x2000.
    EXPECT_EQ(ps2_syscalls::sanitizeOsdConfigParam(0x00006006u), 0x00002000u);
}

TEST(SifModuleRegistryTest, ThePathStubRecordsLoadsAndRefusesLargeArguments) {
    clearRegistry();
    PS2Runtime rt;
    ASSERT_TRUE(rt.memory().initialize());
    uint8_t* rdram = rt.memory().getRDRAM();
    std::strcpy(reinterpret_cast<char*>(rdram + 0x100000), "rom0:SIO2MAN");
    R5900Context ctx;
    ctx.gpr[r5900::kRegA0].lo = 0x100000;
    // One byte over the largest accepted argument size of 0x10000. The refusal must come before
    // anything is recorded, so the registry is still empty.
    ctx.gpr[r5900::kRegA1].lo = 0x10001;
    ctx.gpr[r5900::kRegA2].lo = 0x200000;
    ps2_syscalls::SifLoadModule(rdram, ctx, rt);
    EXPECT_EQ(static_cast<int64_t>(ctx.gpr[r5900::kRegV0].lo), -1);
    EXPECT_TRUE(sifModuleRegistry().byId.empty());
    ctx.gpr[r5900::kRegA1].lo = 0x10000;
    ps2_syscalls::SifLoadModule(rdram, ctx, rt);
    const int32_t id = static_cast<int32_t>(ctx.gpr[r5900::kRegV0].lo);
    EXPECT_GT(id, 0);
    EXPECT_EQ(sifModuleRegistry().byId.at(id).normalizedPath, "rom0:sio2man");
    EXPECT_EQ(sifModuleRegistry().moduleLogs, 1u);
    // Nothing has written to either buffer, so their contents match although the addresses differ:
    // the name comes from the content.
    EXPECT_EQ(sifModuleBufferName(rdram, 0x300000), sifModuleBufferName(rdram, 0x300000 + 0x10000))
        << "equal first 2048 bytes give the same name";
}

// Plants one server, one busy client and counters with distinct values, so a restored state can be
// told from a cleared one.
class SifRpcStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearRegistry();
        clearRpcMaps();
        // Taken only after clearRpcMaps has returned, as that function locks the same mutex.
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        SifRpcState& s = sifRpcStateLocked();
        s.servers[0x10] = SifRpcServerEntry{0x10, 0x1F10000};
        s.clients[0x100000] = SifRpcClientEntry{true, 4, 0x10};
        s.nextClientId = 9;
        s.nextSeq = 5;
        s.history[5].sequence = 5;
    }
    void TearDown() override {
        clearRpcMaps();
        clearRegistry();
        // One test sets very long device names, which must not reach later tests.
        kernelPathState().deviceName = "host0";
    }
};

TEST_F(SifRpcStateTest, RoundTripsEveryBlockAndEmptiesTheRing) {
    recordSifModuleLoad("host0:a.irx", 5);
    kernelPathState().paths[2] = "/tmp/x";
    {
        std::lock_guard<std::mutex> lock(ps2_syscalls::osdConfigRecord().mutex);
        ps2_syscalls::osdConfigRecord().config = 0x1234;
    }
    // The leading byte checks that saving appends and that restoring starts at the given position,
    // here 1.
    std::vector<uint8_t> piece{0xAA};
    ASSERT_TRUE(sifRpcStateSave(piece));
    // Everything the piece should bring back is wiped first, so the values checked below can only
    // come from the restore.
    clearRpcMaps();
    clearRegistry();
    kernelPathState().paths[2].clear();
    ps2_syscalls::osdConfigRecord().config = 0;
    size_t pos = 1;
    ASSERT_TRUE(sifRpcStateRestore(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    EXPECT_EQ(ps2_syscalls::osdConfigRecord().config, 0x1234u);
    EXPECT_EQ(kernelPathState().paths[2], "/tmp/x");
    EXPECT_EQ(sifModuleRegistry().idByPath.at("host0:a.irx"), 5);
    std::lock_guard<std::mutex> lock(sifRpcMapMutex());
    const SifRpcState& s = sifRpcStateLocked();
    EXPECT_EQ(s.clients.at(0x100000).lastFunction, 4u);
    EXPECT_EQ(s.servers.at(0x10).serverAddr, 0x1F10000u);
    EXPECT_EQ(s.nextClientId, 9u);
    // The call history is not carried over: the sequence of 5 planted in SetUp comes back as 0,
    // while the client id counter keeps its 9.
    EXPECT_EQ(s.nextSeq, 0u);
    EXPECT_EQ(s.history[5].sequence, 0u);
}

TEST_F(SifRpcStateTest, BadPiecesChangeNothing) {
    std::vector<uint8_t> piece;
    ASSERT_TRUE(sifRpcStateSave(piece));
    // Version 4, flag 1, four counters 16, server count 4 + one server 12, client count 4,
    // then the client key 4 and its busy byte.
    const size_t busyAt = 4 + 1 + 16 + 4 + 12 + 4 + 4;
    // The sum is 45. Checking the byte first stops the test if the layout changes, instead of
    // damaging some other field.
    ASSERT_EQ(piece[busyAt], 1);
    std::vector<uint8_t> bad = piece;
    // The busy flag may be 0 or 1, so 2 is refused. The server in front of it was readable, so the
    // maps stay empty only if the piece is checked before it is applied.
    bad[busyAt] = 2;
    clearRpcMaps();
    size_t pos = 0;
    EXPECT_FALSE(sifRpcStateRestore(bad.data(), bad.size(), pos));
    EXPECT_EQ(pos, 0u);
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        EXPECT_TRUE(sifRpcStateLocked().clients.empty());
    }
    // Samples every seventh length, starting with an empty piece.
    for (size_t cut = 0; cut < piece.size(); cut += 7)
        EXPECT_FALSE(sifRpcStateRestore(piece.data(), cut, pos)) << cut;
    // A start position past the end must be refused; an unsigned size minus position would wrap to
    // a huge remainder.
    EXPECT_FALSE(sifRpcStateRestore(piece.data(), piece.size(), pos = piece.size() + 1));
}

TEST_F(SifRpcStateTest, TheWriterKeepsToTheReadersBounds) {
    // One byte over the reader's limit of 256. The save must fail and leave the output empty, so
    // no piece is written that could not be loaded again.
    kernelPathState().deviceName = std::string(257, 'd');
    std::vector<uint8_t> piece;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sifRpcStateSave(piece));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("save refused: the device name"), std::string::npos);
    EXPECT_TRUE(piece.empty());
    kernelPathState().deviceName = std::string(256, 'd');
    ASSERT_TRUE(sifRpcStateSave(piece));
    size_t pos = 0;
    EXPECT_TRUE(sifRpcStateRestore(piece.data(), piece.size(), pos));
    // The same piece with a 257-byte device name is refused by the reader.
    const std::string name(256, 'd');
    // Finds the name by its content, so the test does not depend on what is stored before it. The
    // four bytes in front of it are its length.
    const size_t at = std::string(piece.begin(), piece.end()).find(name);
    ASSERT_NE(at, std::string::npos);
    std::vector<uint8_t> longer = piece;
    // The length goes from bytes 00 01 to 01 01, and one more character is inserted to match, so
    // the piece stays consistent and only the limit is broken.
    longer[at - 4] = 0x01;  // length 256 -> 257
    longer[at - 3] = 0x01;
    longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(at), 'd');
    pos = 0;
    EXPECT_FALSE(sifRpcStateRestore(longer.data(), longer.size(), pos));
    EXPECT_EQ(pos, 0u);

    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        // Adds the full limit of clients to the one from SetUp, which makes one too many. Keys
        // start at 0x200000 in steps of 64, so none of them meets the existing key 0x100000.
        for (uint32_t i = 0; i < kSifRpcStateMaxEntries; ++i) sifRpcStateLocked().clients[0x200000 + 64 * i];
    }
    piece.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sifRpcStateSave(piece)) << "4097 clients would never load";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("RPC client map"), std::string::npos);
}

}  // namespace

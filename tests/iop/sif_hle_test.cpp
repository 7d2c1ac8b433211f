// The IOP SIF library called directly: command sizes and the written-bytes rule,
// transfer ids, SIF DMA, registrations, sifman answers and the library's piece.
#include "iop/machine/sif_hle.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_iop_host.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_thread_manager.h"

using namespace qorv::iop;
using namespace qorv::iop::detail;

namespace {

// Accepts every command, so a refusal seen in these tests comes from the library itself. It keeps
// only the id and size of each command, in order.
struct PostingHost : test::FakeIopHost {
    std::vector<std::pair<uint32_t, uint64_t>> posted;
    bool postSifCommand(uint32_t id, const void*, uint64_t size) override {
        posted.emplace_back(id, size);
        return true;
    }
};

constexpr uint32_t kPacket = 0x1000, kSp = 0x8000, kExtra = 0x2000, kDescriptors = 0x3000;

struct SifHleTest : ::testing::Test {
    // Members are initialised in declaration order, so host, memory and threads must come before
    // sif, which is built from them.
    PostingHost host;
    IopMemory memory;
    ThreadManager threads{memory};
    SifHle sif{host, memory, threads};
    IopCpuState cpu;

    void SetUp() override {
        cpu.gpr[29] = kSp;
        // Exactly 256 bytes at the packet address and 64 at the extra data address count as
        // written. The written-bytes tests depend on that edge: the 65th extra byte was never
        // written.
        std::vector<uint8_t> bytes(256, 0x5A);
        memory.writeBlock(kPacket, bytes.data(), bytes.size());
        memory.writeBlock(kExtra, bytes.data(), 64);
    }
    // Calls sifcmd function 12 with the id, packet, size and extra source in the argument
    // registers, and the extra destination and size on the stack at sp + 16 and sp + 20. Returns
    // the transfer id, or 0 when the command was refused.
    uint32_t send(uint32_t size, uint32_t extraSize = 0, uint32_t packet = kPacket) {
        cpu.gpr[4] = 0x80000002u;
        cpu.gpr[5] = packet;
        cpu.gpr[6] = size;
        cpu.gpr[7] = kExtra;
        memory.write32(kSp + 16, 0x4000);
        memory.write32(kSp + 20, extraSize);
        EXPECT_TRUE(sif.handleSifcmd(12, cpu));
        return cpu.gpr[2];
    }
    uint32_t sifman(uint16_t f, uint32_t a0 = 0, uint32_t a1 = 0) {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        EXPECT_TRUE(sif.handleSifman(f, cpu));
        return cpu.gpr[2];
    }
    // A transfer descriptor is 16 bytes: source, destination, size and a last word left 0 here.
    void descriptor(uint32_t index, uint32_t source, uint32_t dest, uint32_t size) {
        const uint32_t at = kDescriptors + 16 * index;
        memory.write32(at, source);
        memory.write32(at + 4, dest);
        memory.write32(at + 8, size);
        memory.write32(at + 12, 0);
    }
    // Calls sifcmd function 17. The server data address may be 0, which lets a test fill the table
    // without giving each server a guest structure.
    uint32_t registerServer(uint32_t serverData, uint32_t sid, uint32_t function) {
        cpu.gpr[4] = serverData;
        cpu.gpr[5] = sid;
        cpu.gpr[6] = function;
        cpu.gpr[7] = 0x5000;
        EXPECT_TRUE(sif.handleSifcmd(17, cpu));
        return cpu.gpr[2];
    }
};

struct SizeCase {
    uint32_t size;
    bool sent;
};
class SifSendSizeTest : public SifHleTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SifSendSizeTest, PacketsFrom16To112BytesAreSent) {
    // A refusal must show twice: as id 0 and as nothing posted. Each size runs on a new fixture,
    // so the host's list starts empty.
    EXPECT_EQ(send(GetParam().size) != 0, GetParam().sent);
    EXPECT_EQ(host.posted.size(), GetParam().sent ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SifSendSizeTest,
                         ::testing::Values(SizeCase{15, false}, SizeCase{16, true}, SizeCase{112, true},
                                           SizeCase{113, false}, SizeCase{0, false}));

TEST_F(SifHleTest, OnlyWrittenBytesAreSent) {
    EXPECT_EQ(send(16, 0, 0x10000), 0u) << "the packet was never written";
    // A fault in the extra data holds back the whole command, not just the copy, as the empty list
    // below confirms.
    EXPECT_EQ(send(16, 65), 0u) << "the extra data runs past what was written";
    EXPECT_TRUE(host.posted.empty());
    // The id is 1, so the two refused commands used up none.
    EXPECT_EQ(send(16, 64), 1u);
    EXPECT_EQ(host.word(0x4000), 0x5A5A5A5Au);
    // 0xFFFFFFFF is -1 as a signed size: the command still goes out and takes id 2, but copies
    // nothing.
    EXPECT_EQ(send(16, 0xFFFFFFFFu), 2u) << "a negative size means no extra data";
}

TEST_F(SifHleTest, TransferIdsRunTo0x7FFFFFFFAndStartAgainAtOne) {
    std::vector<uint8_t> piece;
    sif.writeState(piece);
    const uint32_t last = 0x7FFFFFFF;
    // Bytes 4 to 7 of the piece hold the next transfer id, so writing them there saves two billion
    // sends. The id after 0x7FFFFFFF is 1 and not 0, since 0 reports a refusal.
    std::memcpy(piece.data() + 4, &last, 4);
    size_t pos = 0;
    ASSERT_TRUE(sif.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(send(16), 0x7FFFFFFFu);
    EXPECT_EQ(send(16), 1u);
    // Without the reset the next id would be 2.
    sif.reset();
    EXPECT_EQ(send(16), 1u);
}

TEST_F(SifHleTest, DmaCopiesWrittenSourcesOrNothing) {
    descriptor(0, kPacket, 0x6000, 32);
    descriptor(1, kExtra, 0x7000, 0);  // skipped
    // Sixteen bytes from 0x7000 end with the word at 0x700C, so the word at 0x7010 must stay 0.
    // The empty descriptor before this one does not end the list.
    descriptor(2, kExtra, 0x7000, 16);
    EXPECT_EQ(sifman(7, kDescriptors, 3), 1u);
    EXPECT_EQ(host.word(0x6000), 0x5A5A5A5Au);
    EXPECT_EQ(host.word(0x700C), 0x5A5A5A5Au);
    EXPECT_EQ(host.word(0x7010), 0u);

    // Descriptor 0 is still valid and comes first, yet nothing may be written: the whole list has
    // to be checked before the first copy.
    descriptor(1, 0x40000, 0x7100, 16);  // never written
    // Forgets the writes of the successful transfer, so an empty list below speaks only for the
    // refused ones.
    host.writes.clear();
    EXPECT_EQ(sifman(7, kDescriptors, 3), 0u);
    EXPECT_TRUE(host.writes.empty()) << "nothing transferred";
    // The size of EE memory is also the first address past its end.
    descriptor(1, kExtra, test::FakeIopHost::kEeSize, 16);
    EXPECT_EQ(sifman(7, kDescriptors, 3), 0u) << "a destination outside EE memory";
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(sifman(7, kDescriptors, 33), 0u);
    EXPECT_EQ(sifman(7, kDescriptors, 0), 0u);
    EXPECT_EQ(sifman(7, 0, 1), 0u);
}

TEST_F(SifHleTest, SifmanAnswers) {
    EXPECT_EQ(sifman(29), 0u);
    // Function 5 sets the state that function 29 reports, hence 0 before it and 1 after.
    sifman(5);
    EXPECT_EQ(sifman(29), 1u);
    EXPECT_EQ(sifman(8), 0xFFFFFFFFu);
    // Preloaded so that the 0 seen afterwards must have been written by the call and cannot be a
    // leftover.
    cpu.gpr[2] = 9;
    EXPECT_EQ(sifman(100), 0u);
    // False means the library does not take the function number at all, unlike function 5 below,
    // which is handled and answers 0.
    EXPECT_FALSE(sif.handleSifcmd(3, cpu));
    EXPECT_FALSE(sif.handleSifcmd(30, cpu));
    cpu.gpr[2] = 9;
    EXPECT_TRUE(sif.handleSifcmd(5, cpu));
    EXPECT_EQ(cpu.gpr[2], 0u);
}

TEST_F(SifHleTest, RegistrationsReplaceTheirSidAndStopAtWhatAPieceHolds) {
    EXPECT_EQ(registerServer(0x9000, 0x10, 0x4000), 0x9000u);
    // Registering also fills the guest's server data: the SID at +32, the function at +40 and the
    // buffer at +44.
    EXPECT_EQ(memory.read32(0x9000 + 32), 0x10u);
    EXPECT_EQ(memory.read32(0x9000 + 40), 0x4000u);
    EXPECT_EQ(memory.read32(0x9000 + 44), 0x5000u);
    // The same SID from another structure replaces the entry, so the count stays 1.
    registerServer(0x9100, 0x10, 0x4100);
    EXPECT_EQ(sif.registrations().at(0x10).function, 0x4100u);
    EXPECT_EQ(sif.serverCount(), 1u);
    registerServer(0, 0x11, 0);
    EXPECT_FALSE(sif.hasServer(0x11)) << "function 0 serves nothing";
    // Function 24 removes by server data address, not by SID. The entry for 0x10 holds 0x9100
    // since its replacement.
    cpu.gpr[4] = 0x9100;
    sif.handleSifcmd(24, cpu);
    EXPECT_FALSE(sif.hasServer(0x10));

    for (uint32_t sid = 0x1000; sif.serverCount() < SifHle::kMaxRegistrations; ++sid) registerServer(0, sid, 0x4000);
    registerServer(0, 0x20, 0x4000);
    EXPECT_FALSE(sif.hasServer(0x20));
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(host.logs[0].text, "[IOP] RPC server table full: SID 0x20 not registered");
    // The limit applies to new SIDs only; replacing an entry does not make the table grow.
    registerServer(0, 0x1000, 0x4200);
    EXPECT_EQ(sif.registrations().at(0x1000).function, 0x4200u) << "a registered SID can still be replaced";
    std::vector<uint8_t> piece;
    sif.writeState(piece);
    // A second library reads the piece of a full table, which shows that registration stops no
    // later than the reader's own limit.
    SifHle other(host, memory, threads);
    size_t pos = 0;
    EXPECT_TRUE(other.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(other.serverCount(), SifHle::kMaxRegistrations);
}

TEST_F(SifHleTest, ThePieceRoundTripsAndRefusesBadOnes) {
    registerServer(0x9000, 0x10, 0x4000);
    sifman(4);
    send(16);
    std::vector<uint8_t> piece;
    sif.writeState(piece);
    // The fixed part is 13 bytes: a leading word, the next transfer id at 4, a byte at 8 and the
    // registration count at 9. The single registration adds 36.
    EXPECT_EQ(piece.size(), 13u + 36);
    SifHle other(host, memory, threads);
    size_t pos = 0;
    ASSERT_TRUE(other.readState(piece.data(), piece.size(), pos));
    EXPECT_EQ(other.nextTransferId(), 2u);
    EXPECT_TRUE(other.sifInitialized());
    EXPECT_TRUE(other.hasServer(0x10));

    SifHle fresh(host, memory, threads);
    auto bad = piece;
    // The count is little-endian, so bytes 01 10 give 0x1001 = 4097.
    bad[9] = 0x01;
    bad[10] = 0x10;  // 4097 registrations
    pos = 0;
    EXPECT_FALSE(fresh.readState(bad.data(), bad.size(), pos));
    bad = piece;
    bad[0] = 2;
    EXPECT_FALSE(fresh.readState(bad.data(), bad.size(), pos));
    bad = piece;
    bad.pop_back();
    EXPECT_FALSE(fresh.readState(bad.data(), bad.size(), pos));
    // The position was not reset between the last two attempts, so it covers all three: a refused
    // piece moves nothing and registers nothing.
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(fresh.serverCount(), 0u);
}

}  // namespace

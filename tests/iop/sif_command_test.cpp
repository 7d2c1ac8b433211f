// The EE side of the SIF command library: the stubs, delivery of IOP commands as kind-7
// interrupt invocations, and the SIF piece of the kernel chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "iop/ps2_iop_host_adapter.h"
#include "iop/sif/sif_command.h"
#include "iop/sif/sif_shared.h"
#include "kernel/ee_scheduler.h"
#include "runtime/function_tables.h"
#include "runtime/ps2_runtime.h"

using namespace ps2_stubs;

namespace {

// Guest address at which SetUp installs dummyHandler. Delivery needs a guest function at the
// handler's address, so tests that expect a command to be queued register this one.
constexpr uint32_t kHandlerPc = 0x100100;

// The tests inspect queued frames and never run them, so the handler only has to exist.
void dummyHandler(uint8_t*, R5900Context&, PS2Runtime&) {}

// The command table and the function table entry are not rebuilt with the runtime, so SetUp and
// TearDown both reset the table, and TearDown puts the entry back. Without that, one test's
// handlers would be found by the next.
class SifCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->memory().initialize());
        rdram = rt->memory().getRDRAM();
        sifCommandTableResetLocked();
        // Read before the replacement below, which would otherwise leave TearDown nothing but
        // dummyHandler to put back.
        saved = mainTableFunction(kHandlerPc);
        ASSERT_TRUE(replaceGuestFunction(*rt, kHandlerPc, dummyHandler));
    }
    void TearDown() override {
        replaceGuestFunction(*rt, kHandlerPc, saved);
        sifCommandTableResetLocked();
    }
    // Writes all four argument registers on each call, so an omitted argument becomes 0 rather
    // than keeping its old value. Words go in zero-extended: 0x80000000 is stored as
    // 0x0000000080000000, which leaves any sign extension seen later to the stub.
    void args(uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
        const uint32_t v[4] = {a0, a1, a2, a3};
        for (int i = 0; i < 4; ++i) ctx.gpr[r5900::kRegA0 + i] = GuestQuad{v[i], 0};
    }
    // Reads the low 64 bits as signed, so a result that was not sign-extended compares unequal to
    // its negative value.
    int64_t v0() const { return static_cast<int64_t>(ctx.gpr[r5900::kRegV0].lo); }
    void addHandler(uint32_t id, uint32_t handler, uint32_t data) {
        args(id, handler, data);
        sceSifAddCmdHandler(rdram, ctx, *rt);
    }
    // The block the next allocation of this size gets (probing leaves the heap as it was).
    uint32_t nextBlock(uint32_t size) {
        // Comparing this address before and after an operation shows whether the operation kept a
        // heap block, provided the size is the same both times.
        const uint32_t b = rt->guestMalloc(size, 16);
        rt->guestFree(b);
        return b;
    }
    size_t pending() { return rt->eeScheduler()->pendingInterrupts().size(); }

    std::unique_ptr<PS2Runtime> rt;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
    GuestFunction saved = nullptr;
};

TEST_F(SifCommandTest, RegistersAndBuffersAfterReset) {
    EXPECT_EQ(sifGetRegister(4), 0x20000u);
    EXPECT_EQ(sifGetRegister(0x80000000u), 0u);
    // The setter returns the value it replaces: 0 on the first call, then the 7 just stored.
    EXPECT_EQ(sifSetRegister(5, 7), 0u);
    EXPECT_EQ(sifSetRegister(5, 9), 7u);
    args(0x1000);
    sceSifSetCmdBuffer(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 0);
    args(0x2000);
    sceSifSetCmdBuffer(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 0x1000);
    sceSifGetCmdBuffer(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 0x2000);
    // Bit 31 is set so that sign extension shows: the getter must return 0xFFFFFFFF80000000 in the
    // low half, with the high half left 0.
    args(3, 0x80000000u);
    sceSifSetSreg(rdram, ctx, *rt);
    args(3);
    sceSifGetSreg(rdram, ctx, *rt);
    EXPECT_EQ(v0(), static_cast<int32_t>(0x80000000u)) << "sign-extended";
    EXPECT_EQ(ctx.gpr[r5900::kRegV0].hi, 0u);

    // Exit brings back the state after a reset: register 5 drops from 9 to 0, and sreg 3 and the
    // command buffer read 0, while register 4 has its 0x20000 again.
    sceSifExitCmd(rdram, ctx, *rt);
    EXPECT_EQ(sifGetRegister(4), 0x20000u);
    EXPECT_EQ(sifGetRegister(5), 0u);
    args(3);
    sceSifGetSreg(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 0);
    sceSifGetCmdBuffer(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 0);
}

TEST_F(SifCommandTest, PacketSizesFrom16To112AreDelivered) {
    addHandler(0x80000010u, kHandlerPc, 0xFFFFFFF0u);
    // One byte more than the largest accepted packet, so the 113-byte call is refused for its size
    // while its source is still fully readable. The bytes run from 1 to 113, so a zeroed block
    // cannot pass the comparison below.
    uint8_t packet[113];
    for (int i = 0; i < 113; ++i) packet[i] = static_cast<uint8_t>(i + 1);
    // Taken before the refused calls: the first accepted packet must land in this very block,
    // which also shows that the four refusals kept nothing.
    const uint32_t probe = nextBlock(16);
    EXPECT_FALSE(dispatchSifCommand(rdram, rt.get(), 0x80000010u, packet, 15));
    EXPECT_FALSE(dispatchSifCommand(rdram, rt.get(), 0x80000010u, packet, 113));
    EXPECT_FALSE(dispatchSifCommand(nullptr, rt.get(), 0x80000010u, packet, 16));
    EXPECT_FALSE(dispatchSifCommand(rdram, rt.get(), 0x80000010u, nullptr, 16));
    EXPECT_EQ(pending(), 0u);
    ASSERT_TRUE(dispatchSifCommand(rdram, rt.get(), 0x80000010u, packet, 16));
    ASSERT_TRUE(dispatchSifCommand(rdram, rt.get(), 0x80000010u, packet, 112));
    ASSERT_EQ(pending(), 2u);
    // The front frame belongs to the 16-byte packet, queued first. It is still in the queue while
    // its completion is called below.
    const EeInvocationFrame& f = rt->eeScheduler()->pendingInterrupts().front();
    EXPECT_EQ(f.kind, kFrameSifCommand);
    EXPECT_EQ(f.tag, 0x80000010u);
    EXPECT_EQ(f.context.pc, kHandlerPc);
    const uint32_t block = static_cast<uint32_t>(f.context.gpr[r5900::kRegA0].lo);
    EXPECT_EQ(block, probe);
    EXPECT_EQ(std::memcmp(rdram + block, packet, 16), 0);
    EXPECT_EQ(f.context.gpr[r5900::kRegA1].lo, 0xFFFFFFFFFFFFFFF0ull) << "data word sign-extended";
    EXPECT_EQ(f.context.gpr[r5900::kRegSp].lo, 0u) << "the scheduler gives the stack";
    EXPECT_EQ(f.context.gpr[r5900::kRegRa].lo, 0u);
    // The completion frees the block.
    R5900Context caller;
    // Called by hand in place of the scheduler. The 112-byte command stays pending with its own
    // block, and only the 16-byte block becomes free again.
    f.completion(f.context, caller);
    EXPECT_EQ(nextBlock(16), block);
}

TEST_F(SifCommandTest, RefusedCommandsLeaveNoHeapBlock) {
    uint8_t packet[32] = {};
    // Same size as the packets below, so a block left behind by any of the three refusals would
    // change the address found at the end.
    const uint32_t probe = nextBlock(32);
    EXPECT_FALSE(dispatchSifCommand(rdram, rt.get(), 5, packet, 32)) << "no handler";
    // Adding id 5 again replaces its entry, so each dispatch below sees only the latest handler
    // address.
    addHandler(5, 0, 1);
    EXPECT_FALSE(dispatchSifCommand(rdram, rt.get(), 5, packet, 32)) << "handler 0";
    addHandler(5, 0x300000, 1);  // outside every function table
    EXPECT_FALSE(dispatchSifCommand(rdram, rt.get(), 5, packet, 32)) << "no guest function there";
    EXPECT_EQ(nextBlock(32), probe);
    EXPECT_EQ(pending(), 0u);
    args(5);
    sceSifRemoveCmdHandler(rdram, ctx, *rt);
    SifCmdHandlerEntry e;
    EXPECT_FALSE(sifCmdHandlerFor(5, e));
}

TEST_F(SifCommandTest, TheHostAdapterPostsThroughTheSameDelivery) {
    addHandler(0x12, kHandlerPc, 0);
    uint8_t packet[16] = {0xAA};
    // Id 0x12 has a handler and 0x13 has none, so the adapter must pass on both outcomes of the
    // dispatch, and only one frame is queued.
    EXPECT_TRUE(rt->iopHostAdapter()->postSifCommand(0x12, packet, 16));
    EXPECT_FALSE(rt->iopHostAdapter()->postSifCommand(0x13, packet, 16));
    EXPECT_EQ(pending(), 1u);
}

TEST_F(SifCommandTest, SendCmdCopiesOnlyItsExtraData) {
    const uint32_t sp = 0x80000;
    ctx.gpr[r5900::kRegSp] = GuestQuad{sp, 0};
    // The fifth and sixth arguments are read from the guest stack at sp + 16 and sp + 20: the
    // destination and size of the extra data. The first four stay in registers.
    auto stackWords = [&](uint32_t dst, uint32_t size) {
        std::memcpy(rdram + sp + 16, &dst, 4);
        std::memcpy(rdram + sp + 20, &size, 4);
    };
    for (int i = 0; i < 8; ++i) rdram[0x10000 + i] = static_cast<uint8_t>(0x10 + i);
    stackWords(0x20000, 0);
    args(1, 0x3000, 16, 0x10000);
    sceSifSendCmd(rdram, ctx, *rt);
    EXPECT_EQ(v0(), 1);
    EXPECT_EQ(rdram[0x20000], 0) << "size 0 copies nothing";
    // 0x80020000 is the KSEG0 address of physical 0x20000, so the bytes must appear there. The
    // argument registers still hold the values set above.
    stackWords(0x80020000u, 8);
    sceSifSendCmd(rdram, ctx, *rt);
    EXPECT_EQ(std::memcmp(rdram + 0x20000, rdram + 0x10000, 8), 0);
    EXPECT_EQ(v0(), 1);
    // An overlapping forward copy repeats the pattern, as byte by byte.
    stackWords(0x10001, 4);
    // Source 0x10000 and destination 0x10001 overlap: each byte written is the next one read, so
    // 0x10 spreads over four bytes. A memmove would give 0x10, 0x11, 0x12, 0x13 instead. The byte
    // at 0x10005 lies past the size and keeps 0x15.
    sceSifSendCmd(rdram, ctx, *rt);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(rdram[0x10000 + i], 0x10) << i;
    EXPECT_EQ(rdram[0x10005], 0x15);
}

TEST_F(SifCommandTest, StatePieceRoundTripsAndRefusesBadPieces) {
    addHandler(0x80000002u, kHandlerPc, 9);
    sifSetRegister(77, 5);
    args(0x4000);
    sceSifSetSysCmdBuffer(rdram, ctx, *rt);
    sceSifInitCmd(rdram, ctx, *rt);
    // The leading byte stands for data of other chunk pieces: saving must append after it, and
    // restoring must start at the position given.
    std::vector<uint8_t> piece = {0x55};
    sifStateSave(piece);
    sifCommandTableResetLocked();
    size_t pos = 1;
    ASSERT_TRUE(sifStateRestore(piece.data(), piece.size(), pos));
    EXPECT_EQ(pos, piece.size());
    SifCmdHandlerEntry e;
    ASSERT_TRUE(sifCmdHandlerFor(0x80000002u, e));
    EXPECT_EQ(e.data, 9u);
    EXPECT_EQ(sifGetRegister(77), 5u);

    // Every shorter length must fail and leave the position where it was, so a caller never
    // continues from the middle of a piece.
    for (size_t cut = 1; cut < piece.size(); ++cut) {
        size_t at = 1;
        ASSERT_FALSE(sifStateRestore(piece.data(), cut, at)) << cut;
        EXPECT_EQ(at, 1u);
    }
    std::vector<uint8_t> badFlag = piece;
    badFlag.back() = 2;
    pos = 1;
    EXPECT_FALSE(sifStateRestore(badFlag.data(), badFlag.size(), pos));

    // 4097 handlers: refused, the table untouched.
    auto u32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    std::vector<uint8_t> many;
    // Built by hand in the saved layout: five words, the last being the handler count, then three
    // words per handler, two more words and a flag byte. Nothing is cut short, so the count is
    // what gets it refused.
    u32(many, 1);
    u32(many, 0);
    u32(many, 0);
    u32(many, 0);
    u32(many, 4097);
    for (int i = 0; i < 4097; ++i) {
        u32(many, i);
        u32(many, 1);
        u32(many, 2);
    }
    u32(many, 0);
    u32(many, 0);
    many.push_back(0);
    pos = 0;
    EXPECT_FALSE(sifStateRestore(many.data(), many.size(), pos));
    EXPECT_TRUE(sifCmdHandlerFor(0x80000002u, e));

    // A stored DMA id of 0 comes back as 1.
    std::vector<uint8_t> zeroId;
    u32(zeroId, 1);
    u32(zeroId, 0);
    for (int i = 0; i < 3; ++i) u32(zeroId, 0);
    u32(zeroId, 0);
    u32(zeroId, 0);
    zeroId.push_back(0);
    pos = 0;
    ASSERT_TRUE(sifStateRestore(zeroId.data(), zeroId.size(), pos));
    EXPECT_EQ(takeSifDmaId(), 1u);
    // A successful restore replaces the table: this piece holds no handlers, so the earlier one is
    // gone.
    EXPECT_FALSE(sifCmdHandlerFor(0x80000002u, e));
}

TEST(SifRpcZeroGuest, ZeroesByTheStubAddressRuleAndCapsAtOneMegabyte) {
    // Filled with 0xFF so that each zeroed byte can be told from an untouched one.
    std::vector<uint8_t> rdram(0x2000000, 0xFF);
    // The address masks to 0x1FFFFF8: eight bytes reach the end of RDRAM, the other eight go to 0
    // through 7, and byte 8 stays 0xFF.
    sifRpcZeroGuest(rdram.data(), 0x81FFFFF8u, 16);  // wraps at 32 MiB
    EXPECT_EQ(rdram[0x1FFFFFF], 0);
    EXPECT_EQ(rdram[0x7], 0);
    EXPECT_EQ(rdram[0x8], 0xFF);
    ::testing::internal::CaptureStderr();
    // 0x100001 is one byte over the cap, so only 0x100000 bytes are cleared: 0x1FFFFF is the last
    // zero and 0x200000 keeps its 0xFF.
    sifRpcZeroGuest(rdram.data(), 0x100000, 0x100001);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[SifCallRpc] clamping zero size from 1048577 to 1048576 bytes (dst=0x100000)\n");
    EXPECT_EQ(rdram[0x1FFFFF], 0);
    EXPECT_EQ(rdram[0x200000], 0xFF);
    // Nothing is checked afterwards: with null memory, returning at all is the expected result.
    sifRpcZeroGuest(nullptr, 0, 16);
}

}  // namespace

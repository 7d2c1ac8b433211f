// The EE-side sound library: the remote path to the IOP server (its buffers, words and
// answer, and the fall-backs), the local transfer model, the stacked arguments, the
// reset, the 83-byte save piece and the two unimplemented entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/byte_stream.h"
#include "iop/ps2_iop_host_adapter.h"
#include "iop/sif/sif_rpc.h"
#include "runtime/guest_memory_access.h"
#include "stubs/sce/libsd_stubs.h"
#include "tests/stubs/stub_fixture.h"

namespace {

using namespace ps2_stubs;

// Comparing written-out fields keeps struct padding out of the result. A field added to LibsdState
// must be added here too, or the tests for unchanged state will miss it.
bool sameState(const LibsdState& a, const LibsdState& b) {
    // Every field, in one byte string each.
    auto piece = [](const LibsdState& s) {
        std::vector<uint8_t> out;
        ByteWriter w(out);
        w.u8(s.initialised);
        for (const auto& t : s.transfers) {
            w.u32(t.fifth), w.u32(t.sixth), w.u32(t.seventh), w.u16(t.mode), w.u8(t.done);
        }
        for (const auto& b : s.blockTransfers) {
            w.u32(b.base), w.u32(b.size), w.u32(b.start), w.u32(b.offset), w.u32(b.polls), w.u16(b.mode);
            w.u8(b.active), w.u8(b.halfFlag);
        }
        return out;
    };
    return piece(a) == piece(b);
}

// Every case starts from a reset library and a reset IOP, so commands take the local path until
// withServer() loads the module. Most cases drive the library through remote() and then inspect
// libsdSnapshot().
class LibsdStubs : public stub_test::StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        // The library state is reached through free functions and not through the fixture, so
        // without this reset it would carry over from the previous case.
        libsdReset();
        runtime_->resetIop();
        runtime_->setGuestHeapBase(0x100000, 0x1FF8000);
        // The stacked fifth to seventh arguments are read relative to this stack pointer, at
        // 0x1F0010 and up.
        ctx_.gpr[r5900::kRegSp].lo = 0x1F0000;
    }
    void TearDown() override {
        // Handlers capture locals of the test body by reference, and those are gone by now, so the
        // handler goes before anything else is torn down.
        runtime_->iopHostAdapter()->setLibsdHandler(nullptr);
        runtime_->resetIop();
        StubTest::TearDown();
    }
    // a0 unused, a1 command, a2 channel, a3 mode, t0-t2 the fifth to seventh arguments.
    int64_t remote(uint32_t command, uint32_t channel, uint32_t mode, uint32_t fifth = 0, uint32_t sixth = 0,
                   uint32_t seventh = 0) {
        return callS(&libsdRemote, {0xDEAD, command, channel, mode, fifth, sixth, seventh});
    }
    // Loading the module is what makes kLibsdSid available. A failed assertion here leaves only
    // this helper, and the test body goes on.
    void withServer() {
        ASSERT_GT(runtime_->loadIopModule("rom0:LIBSD", nullptr, 0).moduleId, 0);
        ASSERT_TRUE(isIopRpcServerAvailable(runtime_, kLibsdSid));
    }
    // Counts the heap blocks not marked free; comparing the count before and after a call shows
    // whether its buffers were given back.
    size_t blocksInUse() {
        size_t n = 0;
        for (const GuestHeapBlock& b : runtime_->heap().blocks) n += b.free ? 0 : 1;
        return n;
    }
};

TEST_F(LibsdStubs, ResetLeavesVoiceTransfersDone) {
    const LibsdState s = libsdSnapshot();
    EXPECT_EQ(s.initialised, 0);
    EXPECT_EQ(s.transfers[0].done, 1);
    EXPECT_EQ(s.transfers[1].done, 1);
    EXPECT_EQ(s.blockTransfers[1].active, 0);
    EXPECT_EQ(callS(&libsdRemoteInit, {}), 0);
    EXPECT_EQ(libsdSnapshot().initialised, 1);
}

TEST_F(LibsdStubs, VoiceTransferRecordsItsArgumentsAndAnswersTheSeventh) {
    // Guards the premise: with a server present the answer would be its reply word and the local
    // slots would stay untouched.
    ASSERT_FALSE(isIopRpcServerAvailable(runtime_, kLibsdSid));
    // There are two transfer slots, and channel 3 lands in slot 1. The answer is the seventh
    // argument, 0x33.
    EXPECT_EQ(remote(0x80D0, 3, 0x0001, 0x11, 0x22, 0x33), 0x33);
    const LibsdTransfer t = libsdSnapshot().transfers[1];
    EXPECT_EQ(t.fifth, 0x11u);
    EXPECT_EQ(t.sixth, 0x22u);
    EXPECT_EQ(t.seventh, 0x33u);
    EXPECT_EQ(t.mode, 1);
    // libsdRemoteInit was not called, so the remote call itself set the flag.
    EXPECT_EQ(libsdSnapshot().initialised, 1);
    // Bit 3 of the mode: 0.
    EXPECT_EQ(remote(0x80D0, 0, 0x0008, 0x11, 0x22, 0x33), 0);
    // The status query answers 1 straight after a start, since the local model completes voice
    // transfers at once.
    EXPECT_EQ(remote(0x80F0, 0, 0), 1);
}

TEST_F(LibsdStubs, ZeroRegistersTakeTheStackedArguments) {
    // The three words sit at sp + 0x10, 0x14 and 0x18, for the fifth, sixth and seventh arguments.
    writeGuestU32(rdram_, 0x1F0010, 0x5555);
    writeGuestU32(rdram_, 0x1F0014, 0x6666);
    writeGuestU32(rdram_, 0x1F0018, 0x7777);
    // The choice is made per argument: the fifth and seventh registers are 0 and come from the
    // stack, while the sixth keeps 0x22. A zero in a register therefore cannot be told from an
    // absent argument.
    EXPECT_EQ(remote(0x80D0, 0, 0, 0, 0x22, 0), 0x7777);
    const LibsdTransfer t = libsdSnapshot().transfers[0];
    EXPECT_EQ(t.fifth, 0x5555u);
    EXPECT_EQ(t.sixth, 0x22u) << "a non-zero register wins over the stack";
    EXPECT_EQ(t.seventh, 0x7777u);
}

// firstStatus is the answer to the first query after a start: the current address, with bit 24
// added for the second half when mode bit 4 is set.
struct BlockCase {
    uint32_t mode;
    uint32_t firstStatus;
};
class LibsdBlockCases : public LibsdStubs, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(LibsdBlockCases, StartThenStatusQuery) {
    const BlockCase c = GetParam();
    // The arguments are base 0x1000, size 0x4000 and start 0x3800, giving offset 0x3800 - 0x1000 =
    // 0x2800.
    EXPECT_EQ(remote(0x80E0, 1, c.mode, 0x1000, 0x4000, 0x3800), 0);
    const LibsdBlockTransfer b = libsdSnapshot().blockTransfers[1];
    EXPECT_EQ(b.offset, 0x2800u);
    EXPECT_EQ(b.active, 1);
    EXPECT_EQ(b.halfFlag, (c.mode >> 4) & 1);
    // The query advances by 0x400 before answering: offset 0x2C00, address 0x3C00. That is past
    // the half at 0x2000, so mode 0x10 adds 0x1000000 and mode 0 does not.
    EXPECT_EQ(static_cast<uint32_t>(remote(0x8100, 1, 0)), c.firstStatus);
    EXPECT_EQ(libsdSnapshot().blockTransfers[1].polls, 1u);
    EXPECT_EQ(libsdSnapshot().blockTransfers[0].active, 0) << "channel 0 untouched";
}
INSTANTIATE_TEST_SUITE_P(Modes, LibsdBlockCases,
                         ::testing::Values(BlockCase{0x10, 0x1003C00}, BlockCase{0x00, 0x3C00}));

TEST_F(LibsdStubs, BlockTransferWrapsWithinItsAreaAndCountsPollsToThirtyTwo) {
    remote(0x80E0, 0, 0x10, 0x20000, 0x1000, 0);  // start = base: offset 0
    std::vector<uint32_t> seen;
    // With steps of 0x400 an area of 0x1000 wraps on every fourth query. Forty queries go past the
    // poll counter's ceiling, so it must stop at 32 while the calls continue.
    for (int i = 0; i < 40; ++i) seen.push_back(static_cast<uint32_t>(remote(0x8100, 0, 0)));
    EXPECT_EQ(seen[0], 0x20400u);
    EXPECT_EQ(seen[1], 0x1020800u) << "offset 0x800 is the second half";
    EXPECT_EQ(seen[2], 0x1020C00u);
    EXPECT_EQ(seen[3], 0x20000u) << "wrapped";
    EXPECT_EQ(libsdSnapshot().blockTransfers[0].polls, 32u);
}

TEST_F(LibsdStubs, BlockStartOutsideTheAreaStartsAtItsBase) {
    // The area ends at 0x5000 + 0x1000 = 0x6000, so 0x9000 lies outside. The offset falls back to
    // 0, but the recorded start keeps the value given.
    remote(0x80E0, 0, 0, 0x5000, 0x1000, 0x9000);
    EXPECT_EQ(libsdSnapshot().blockTransfers[0].offset, 0u);
    EXPECT_EQ(libsdSnapshot().blockTransfers[0].start, 0x9000u);
}

TEST_F(LibsdStubs, BlockStartWithoutAddressOrSizeRefuses) {
    // The fifth argument is the address and the sixth the size; either one missing answers -1 and
    // leaves the channel inactive.
    EXPECT_EQ(remote(0x80E0, 0, 0, 0, 0x1000, 0), -1);
    EXPECT_EQ(remote(0x80E0, 0, 0, 0x1000, 0, 0), -1);
    EXPECT_EQ(libsdSnapshot().blockTransfers[0].active, 0);
}

TEST_F(LibsdStubs, StopAnswersThePositionAndClearsTheChannel) {
    remote(0x80E0, 0, 0x10, 0x1000, 0x4000, 0x3800);
    // Mode bit 1 turns the start command into a stop. It carries no address or size, so it must be
    // recognised before the check that answers -1. No query has advanced the position, so it is
    // still 0x3800, in the second half, hence 0x1003800.
    EXPECT_EQ(remote(0x80E0, 0, 0x12), 0x1003800);
    EXPECT_EQ(libsdSnapshot().blockTransfers[0].size, 0u);
    EXPECT_EQ(libsdSnapshot().blockTransfers[0].active, 0);
    EXPECT_EQ(remote(0x8100, 0, 0), 0) << "a stopped channel answers 0";
    EXPECT_EQ(remote(0x8100, 1, 0), 0) << "a never-started one too";
}

TEST_F(LibsdStubs, UnknownCommandsAnswerZero) {
    // The answer is 0 and not the seventh argument, 3, yet even an unknown command marks the
    // library initialised.
    EXPECT_EQ(remote(0x1234, 0, 0, 1, 2, 3), 0);
    EXPECT_EQ(libsdSnapshot().initialised, 1);
}

TEST_F(LibsdStubs, ServerAnswersVoiceTransferWithItsReplyWord) {
    withServer();
    std::vector<uint8_t> sent;
    uint32_t function = 0, sid = 0, sendSize = 0, receiveSize = 0;
    runtime_->iopHostAdapter()->setLibsdHandler(
        [&](uint32_t s, uint32_t f, uint8_t* send, uint32_t ss, uint8_t* receive, uint32_t rs) {
            sid = s, function = f, sendSize = ss, receiveSize = rs;
            ASSERT_NE(send, nullptr);
            ASSERT_NE(receive, nullptr);
            // The handler sees the receive buffer before filling it, so stale heap bytes cannot
            // pass for a reply when a server writes nothing.
            for (uint32_t i = 0; i < rs; ++i) EXPECT_EQ(receive[i], 0) << "receive buffer zeroed";
            sent.assign(send, send + ss);
            // The reply word is the first four bytes, little-endian, so these read as 0x12345678.
            receive[0] = 0x78, receive[1] = 0x56, receive[2] = 0x34, receive[3] = 0x12;
        });
    const LibsdState before = libsdSnapshot();
    const size_t heldBefore = blocksInUse();
    EXPECT_EQ(remote(0x80D0, 0x103, 0x44, 0x11, 0x22, 0x33), 0x12345678);
    EXPECT_EQ(sid, kLibsdSid);
    EXPECT_EQ(function, 0x80D0u);
    EXPECT_EQ(sendSize, 64u);
    EXPECT_EQ(receiveSize, 64u);
    ASSERT_EQ(sent.size(), 64u);
    ByteReader r(sent.data(), sent.size());
    // The send buffer opens with the command and its six words; the channel goes out as 0x103, not
    // reduced to a slot number. The remaining words of the first 32 bytes are zero.
    const uint32_t want[8] = {0x80D0, 0x103, 0x44, 0x11, 0x22, 0x33, 0, 0};
    for (uint32_t w : want) {
        uint32_t v = 0xFFFFFFFF;
        ASSERT_TRUE(r.u32(v));
        EXPECT_EQ(v, w);
    }
    EXPECT_TRUE(sameState(before, libsdSnapshot())) << "the local slot is not touched";
    EXPECT_EQ(blocksInUse(), heldBefore) << "both buffers freed";
}

TEST_F(LibsdStubs, BlockCommandsStayLocalWithAServer) {
    withServer();
    int calls = 0;
    runtime_->iopHostAdapter()->setLibsdHandler([&](uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t) { ++calls; });
    remote(0x80E0, 0, 0x10, 0x1000, 0x4000, 0x3800);
    // The same answer as without a server, and the handler was not entered, so the position comes
    // from the local model.
    EXPECT_EQ(static_cast<uint32_t>(remote(0x8100, 0, 0)), 0x1003C00u);
    EXPECT_EQ(calls, 0);
}

TEST_F(LibsdStubs, ServerBuffersAreSixtyFourAlignedBlocks) {
    withServer();
    std::vector<uint32_t> addresses;
    runtime_->iopHostAdapter()->setLibsdHandler([&](uint32_t, uint32_t, uint8_t* send, uint32_t, uint8_t* receive, uint32_t) {
        // The handler gets host pointers, so subtracting rdram_ yields the guest offset whose
        // alignment matters.
        addresses.push_back(static_cast<uint32_t>(send - rdram_));
        addresses.push_back(static_cast<uint32_t>(receive - rdram_));
    });
    runtime_->guestMalloc(16, 16);  // leave the next free byte unaligned
    remote(0x80F0, 0, 0);
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0] % 64, 0u);
    EXPECT_EQ(addresses[1] % 64, 0u);
    EXPECT_NE(addresses[0], addresses[1]);
}

TEST_F(LibsdStubs, FailedAllocationFreesTheOtherAndAnswersLocally) {
    withServer();
    int calls = 0;
    runtime_->iopHostAdapter()->setLibsdHandler([&](uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t) { ++calls; });
    // Room for one 64-byte block only.
    runtime_->setGuestHeapBase(0x100000, 0x100040);
    // The second buffer does not fit, so the call falls back to the local model, which answers the
    // seventh argument, 3, and records it in slot 0. The buffer that did fit must be freed on this
    // path, hence no blocks in use.
    EXPECT_EQ(remote(0x80D0, 0, 0, 1, 2, 3), 3);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(blocksInUse(), 0u);
    EXPECT_EQ(libsdSnapshot().transfers[0].seventh, 3u);
}

TEST_F(LibsdStubs, UnimplementedEntryPointsReport) {
    // These entry points throw instead of answering a made-up value.
    EXPECT_THROW(call(&sceSdCallBack, {}), std::runtime_error);
    EXPECT_THROW(call(&sceSdTransToIOP, {}), std::runtime_error);
}

// --- save piece ---------------------------------------------------------------------------

TEST_F(LibsdStubs, SavePieceRoundTripsAndIsEightyThreeBytes) {
    // Puts non-default values in a transfer slot and a block slot, including one poll, so a field
    // lost on the way shows up in the comparison.
    remote(0x80D0, 1, 0x21, 0xA, 0xB, 0xC);
    remote(0x80E0, 1, 0x10, 0x1000, 0x4000, 0x3800);
    remote(0x8100, 1, 0);
    const LibsdState saved = libsdSnapshot();
    // The leading byte shows that saving appends to the vector, and that loading starts from the
    // position it is given.
    std::vector<uint8_t> piece{0xEE};
    libsdSaveState(piece);
    ASSERT_EQ(piece.size(), 1 + kLibsdStatePieceBytes);
    // Without this reset the state would already match, and a load that restores nothing would
    // pass.
    libsdReset();
    uint64_t position = 1;
    ASSERT_TRUE(libsdLoadState(piece.data(), piece.size(), position));
    EXPECT_EQ(position, piece.size());
    EXPECT_TRUE(sameState(saved, libsdSnapshot()));
}

// The 83 bytes are a first word of 4, the initialised byte, two transfers of 15 (three words, the
// mode, done) and two block transfers of 24 (five words, the mode, two flags). So transfer 0's
// done byte is at 5 + 14 = 19, and block transfer 1 starts at 35 + 24 = 59.
TEST_F(LibsdStubs, SavePieceLayout) {
    remote(0x80E0, 1, 0x10, 0x1000, 0x4000, 0x3800);
    std::vector<uint8_t> piece;
    libsdSaveState(piece);
    ByteReader r(piece.data(), piece.size());
    uint32_t v = 0;
    ASSERT_TRUE(r.u32(v));
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(piece[4], 1);   // initialised
    EXPECT_EQ(piece[5 + 14], 1);  // transfer 0 done
    const size_t block1 = 35 + 24;
    ByteReader b(piece.data(), piece.size(), block1);
    uint32_t base = 0, size = 0, start = 0, offset = 0;
    ASSERT_TRUE(b.u32(base) && b.u32(size) && b.u32(start) && b.u32(offset));
    EXPECT_EQ(base, 0x1000u);
    EXPECT_EQ(size, 0x4000u);
    EXPECT_EQ(start, 0x3800u);
    EXPECT_EQ(offset, 0x2800u);
    EXPECT_EQ(piece[block1 + 20 + 2], 1);  // active
    EXPECT_EQ(piece[block1 + 20 + 3], 1);  // halfFlag
}

TEST_F(LibsdStubs, EveryFlagByteAboveOneIsRefusedWithNothingChanged) {
    remote(0x80D0, 0, 0, 1, 2, 3);
    std::vector<uint8_t> piece;
    libsdSaveState(piece);
    const LibsdState before = libsdSnapshot();
    // initialised, the two done bytes, and active and halfFlag of both block transfers.
    for (size_t at : {size_t{4}, size_t{19}, size_t{34}, size_t{57}, size_t{58}, size_t{81}, size_t{82}}) {
        std::vector<uint8_t> bad = piece;
        // 2 is the smallest value a flag may not hold. Even the last byte of the piece must be
        // checked before the first field is stored, or a refused load would leave half of it
        // behind.
        bad[at] = 2;
        uint64_t position = 0;
        EXPECT_FALSE(libsdLoadState(bad.data(), bad.size(), position)) << "byte " << at;
        EXPECT_EQ(position, 0u);
        EXPECT_TRUE(sameState(before, libsdSnapshot()));
    }
}

TEST_F(LibsdStubs, ShortOrForeignPiecesAreRefused) {
    std::vector<uint8_t> piece;
    libsdSaveState(piece);
    // Tries each shorter length, down to an empty piece; none may be accepted.
    for (size_t n = 0; n < piece.size(); ++n) {
        uint64_t position = 0;
        EXPECT_FALSE(libsdLoadState(piece.data(), n, position)) << n << " bytes";
    }
    std::vector<uint8_t> other = piece;
    // Changes the first word from 1 to 2 at full length, so it is the word and not the size that
    // gets refused.
    other[0] = 2;
    uint64_t position = 0;
    EXPECT_FALSE(libsdLoadState(other.data(), other.size(), position));
    // Size minus position would wrap to a huge unsigned number here, so the position has to be
    // checked before the remaining length is worked out.
    position = piece.size() + 1;
    EXPECT_FALSE(libsdLoadState(piece.data(), piece.size(), position));
    position = 0;
    EXPECT_FALSE(libsdLoadState(nullptr, 10, position));
}

}  // namespace

// DMA channel stubs and packet builders: handle resolution, the environment's check
// order and D_CTRL fields, register programming of sends, poll bookkeeping, the saved
// piece, and packets built by the builders sent through sceDmaSend into the GS.
#include <gtest/gtest.h>

#include <vector>

#include "gs/gs_memory.h"
#include "runtime/gs_priv_regs.h"
#include "stubs/sce/dma_packet_stubs.h"
#include "stubs/sce/dma_stubs.h"
#include "tests/stubs/stub_machine.h"

namespace {

using namespace ps2_stubs;
using stub_test::MachineTest;

// The channel's register block, which handle 2 resolves to, and the controller's D_CTRL.
constexpr uint32_t kGif = 0x1000A000, kDCtrl = 0x1000E000;

class DmaStubs : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The poll counts and the stored environment are cleared apart from the machine; a send
        // left unpolled by one test would otherwise read as busy in a later one.
        dmaStubStateClear();
    }
};

// A channel number gives that channel's register base and an address inside a block is cut back to
// its start, so 0x1000A010 gives 0x1000A000. Number 10 is past the last channel and gives 0.
TEST_F(DmaStubs, ChannelHandlesResolve) {
    struct Case {
        uint32_t handle;
        uint32_t base;
    } cases[] = {{2, kGif}, {0x1000A010, kGif}, {0x1000B400, 0x1000B400}, {9, 0x1000D400}, {10, 0}};
    for (const Case& c : cases) EXPECT_EQ(call(sceDmaGetChan, {c.handle}).lo, c.base) << std::hex << c.handle;
    putWords(0x40000, {0x10009000});
    EXPECT_EQ(call(sceDmaGetChan, {0x40000}).lo, 0x10009000u);
    // A handle can also point to a guest record holding the base. 0x1234 is no channel base, so
    // the word at +4 is taken; the 0x80040010 alias finds the same record.
    putWords(0x40010, {0x1234, 0x1000C400});
    EXPECT_EQ(call(sceDmaGetChan, {0x40010}).lo, 0x1000C400u);
    EXPECT_EQ(call(sceDmaGetChan, {0x80040010u}).lo, 0x1000C400u);
}

TEST_F(DmaStubs, PutEnvChecksInOrderAndSetsTheControlFields) {
    call(sceDmaReset, {});
    EXPECT_EQ(mem().readIoRegister(kDCtrl), 1u);
    const uint32_t env = 0x40000;
    // Builds the 20-byte record: four selector bytes in one word, then four register words.
    auto put = [&](uint8_t src, uint8_t drain, uint8_t mfifo, uint8_t release) {
        putWords(env, {uint32_t{src} | uint32_t{drain} << 8 | uint32_t{mfifo} << 16 | uint32_t{release} << 24, 0x11,
                       0x22, 0x33, 0x44});
        return callS(sceDmaPutEnv, {env});
    };
    EXPECT_EQ(put(10, 0, 0, 0), -1);
    // Release 9 is out of range too, yet -2 comes back: the drain byte is checked before it. The
    // next case shows the same for the mfifo byte.
    EXPECT_EQ(put(0, 12, 0, 9), -2);
    EXPECT_EQ(put(0, 0, 10, 9), -3);
    EXPECT_EQ(put(0, 0, 0, 7), -4);
    // A refused record must leave D_CTRL as the reset set it, with just the enable bit.
    EXPECT_EQ(mem().readIoRegister(kDCtrl), 1u);

    // Source and drain are channel numbers that get translated, not copied: source 8 becomes 2 in
    // bits 4-5 and drain 2 becomes 2 in bits 6-7. Mfifo 1 becomes 2 in bits 2-3. Release 6 is
    // stored as 6 - 1 = 5 in bits 8-10 and also sets bit 1.
    EXPECT_EQ(put(8, 2, 1, 6), 0);
    const uint32_t ctrl = mem().readIoRegister(kDCtrl);
    EXPECT_EQ((ctrl >> 4) & 3, 2u);
    EXPECT_EQ((ctrl >> 6) & 3, 2u);
    EXPECT_EQ((ctrl >> 2) & 3, 2u);
    EXPECT_EQ((ctrl >> 8) & 7, 5u);
    EXPECT_EQ(ctrl & 3, 3u);
    EXPECT_EQ(mem().readIoRegister(0x1000E020), 0x11u);
    EXPECT_EQ(mem().readIoRegister(0x1000E030), 0x22u);
    // The last two words cross over: the one at +12 goes to 0x1000E050 and the one at +16 to
    // 0x1000E040.
    EXPECT_EQ(mem().readIoRegister(0x1000E050), 0x33u);
    EXPECT_EQ(mem().readIoRegister(0x1000E040), 0x44u);
    // Release 1 stores a cycle field of 0, so bit 1 is what tells it from release 0, which turns
    // the feature off.
    EXPECT_EQ(put(3, 6, 2, 1), 0);
    EXPECT_EQ((mem().readIoRegister(kDCtrl) >> 8) & 7, 0u);
    EXPECT_EQ((mem().readIoRegister(kDCtrl) >> 4) & 0xF, 3u | 3u << 2);
    EXPECT_EQ((mem().readIoRegister(kDCtrl) >> 2) & 3, 3u);
    EXPECT_EQ(put(0, 0, 0, 0), 0);
    EXPECT_EQ(mem().readIoRegister(kDCtrl) & 2, 0u);
    EXPECT_EQ(put(5, 1, 0, 3), 0);

    // Zeroed first so that the comparison proves sceDmaGetEnv wrote the whole record, here the one
    // from the last accepted put.
    std::memset(rdram_ + 0x41000, 0, 20);
    EXPECT_EQ(call(sceDmaGetEnv, {0x41000}).lo, 0x41000u);
    EXPECT_EQ(std::memcmp(rdram_ + 0x41000, rdram_ + env, 20), 0);
    call(sceDmaReset, {});
    call(sceDmaGetEnv, {0x41000});
    // The buffer still held the old record's nonzero first word, so a zero here shows that the
    // reset cleared the stored environment.
    EXPECT_EQ(word(0x41000), 0u);
    EXPECT_EQ(callS(sceDmaPutEnv, {0x1FFFFF0}), -1);  // the record would run past RDRAM
}

TEST_F(DmaStubs, NormalSendsProgramTheChannel) {
    // SIF2 runs nothing here; only the registers are checked.
    struct Case {
        // A size that fits the 16-bit count is taken as quadwords. A larger one is taken as bytes,
        // rounded up and capped: 0x10001 / 16 gives 0x1001, and 0x200000 / 16 = 0x20000 becomes
        // 0xFFFF.
        uint32_t size, qwc;
    } cases[] = {{0x100, 0x100}, {0x10001, 0x1001}, {0x200000, 0xFFFF}, {0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(callS(sceDmaSendN, {7, 0x80123450u, c.size}), 0);
        EXPECT_EQ(mem().readIoRegister(0x1000C820) & 0xFFFF, c.qwc) << c.size;
        EXPECT_EQ(mem().readIoRegister(0x1000C810), 0x00123450u);
    }
    EXPECT_EQ(callS(sceDmaSendN, {12345, 0x1000, 1}), -1);
}

TEST_F(DmaStubs, ChainSendsTakeTheScratchpadWindowOnlyWithBit31) {
    struct Case {
        // Without bit 31 the address is masked to 29 bits, so 0x70001000 becomes 0x10001000. With
        // it, 0xF0001000 keeps the scratchpad window as 0x70001000, while 0x80123450 is plain
        // RDRAM.
        uint32_t a1, p;
    } cases[] = {{0xF0001000u, 0x70001000u}, {0x80123450u, 0x00123450u}, {0x70001000u, 0x10001000u}};
    for (const Case& c : cases) {
        // SIF2 takes chains it never runs: the programmed registers stay readable.
        EXPECT_EQ(callS(sceDmaSend, {7, c.a1}), 0);
        EXPECT_EQ(mem().readIoRegister(0x1000C830), c.p) << std::hex << c.a1;
        // The data address register stays zero, since in a chain the tags supply the addresses.
        EXPECT_EQ(mem().readIoRegister(0x1000C810), 0u);
    }
}

TEST_F(DmaStubs, PollSeesEachSendBusyOnce) {
    const uint32_t chain = 0x50000;
    putWords(chain, {0x70000000, 0, 0, 0});  // an empty end tag
    ASSERT_EQ(callS(sceDmaSend, {2, chain}), 0);
    ASSERT_EQ(callS(sceDmaSend, {2, chain}), 0);
    // Two sends with no poll between them leave one busy answer, not two.
    EXPECT_EQ(callS(sceDmaSync, {2, 1}), 1);
    EXPECT_EQ(callS(sceDmaSync, {2, 1}), 0);
    ASSERT_EQ(callS(sceDmaSend, {2, chain}), 0);
    // A blocking sync uses up the pending busy answer, so the poll after it reads idle.
    EXPECT_EQ(callS(sceDmaSync, {2, 0}), 0);
    EXPECT_EQ(callS(sceDmaSync, {2, 1}), 0);
    EXPECT_EQ(callS(sceDmaSync, {77, 1}), -1);
    // A reset leaves the poll counts.
    ASSERT_EQ(callS(sceDmaSend, {2, chain}), 0);
    call(sceDmaReset, {});
    EXPECT_EQ(callS(sceDmaSync, {2, 1}), 1);
}

TEST_F(DmaStubs, SavedPieceRoundTripsAndRefusesBadData) {
    putWords(0x40000, {0x06020103, 1, 2, 3, 4});
    ASSERT_EQ(callS(sceDmaPutEnv, {0x40000}), 0);
    putWords(0x50000, {0x70000000, 0, 0, 0});
    callS(sceDmaSend, {1, 0x50000});
    std::vector<uint8_t> saved;
    dmaStubStateSave(saved);
    // The fixed 28 bytes are a version word, the 20-byte environment and an entry count at offset
    // 24; 8 bytes follow for the one channel with a pending poll.
    ASSERT_EQ(saved.size(), 28u + 8u);

    dmaStubStateClear();
    uint64_t cursor = 0;
    std::vector<uint8_t> shortPiece(saved.begin(), saved.end() - 1);
    EXPECT_FALSE(dmaStubStateRestore(shortPiece.data(), shortPiece.size(), cursor));
    std::vector<uint8_t> badVersion = saved;
    badVersion[0] = 2;
    EXPECT_FALSE(dmaStubStateRestore(badVersion.data(), badVersion.size(), cursor));
    std::vector<uint8_t> tooMany = saved;
    tooMany[24] = 0x01;
    tooMany[25] = 0x01;  // n = 257
    EXPECT_FALSE(dmaStubStateRestore(tooMany.data(), tooMany.size(), cursor));
    // A refused piece must not move the cursor or touch the stored environment, which still reads
    // as zero below.
    EXPECT_EQ(cursor, 0u);
    call(sceDmaGetEnv, {0x41000});
    EXPECT_EQ(word(0x41000), 0u);

    std::vector<uint8_t> withPrefix = {9, 9};
    withPrefix.insert(withPrefix.end(), saved.begin(), saved.end());
    // The piece starts after a two-byte prefix. Restore reads from the cursor and leaves it just
    // past the piece, so pieces can follow one another in a buffer.
    cursor = 2;
    ASSERT_TRUE(dmaStubStateRestore(withPrefix.data(), withPrefix.size(), cursor));
    EXPECT_EQ(cursor, withPrefix.size());
    call(sceDmaGetEnv, {0x41000});
    EXPECT_EQ(std::memcmp(rdram_ + 0x41000, rdram_ + 0x40000, 20), 0);
    EXPECT_EQ(callS(sceDmaSync, {1, 1}), 1);
}

class DmaPackets : public MachineTest {
protected:
    // Guest address of the packet record. Word 0 is the write pointer, +8 the address of the open
    // DMA tag and +12 that of the open GIF tag; the last two are 0 when none is open.
    static constexpr uint32_t kPacket = 0x60000;
    uint8_t* sp() { return mem().getScratchpad(); }
    // Takes an offset from guest address 0x70000000, where the scratchpad begins.
    uint32_t spWord(uint32_t off) {
        uint32_t v;
        std::memcpy(&v, sp() + off, 4);
        return v;
    }
    uint32_t current() { return word(kPacket); }
};

TEST_F(DmaPackets, CntTagsCountTheQuadwordsThatFollow) {
    call(dmaPacketInit, {kPacket, 0x70000000});
    call(dmaPacketAddCnt, {kPacket, 0x11, 0x22, 0});
    EXPECT_EQ(spWord(0), 0x10000000u);
    EXPECT_EQ(spWord(4), 0u);
    EXPECT_EQ(spWord(8), 0x11u);
    EXPECT_EQ(spWord(12), 0x22u);
    EXPECT_EQ(current(), 0x70000010u);
    call(dmaPacketAddAd, {kPacket, 0x47, 0x123456789ull << 4});
    call(dmaPacketAddAd, {kPacket, 0x47, 1});
    // The tag's count is already 2 before the tag is closed: adding data updates it as whole
    // quadwords fill up.
    EXPECT_EQ(spWord(0), 0x10000002u);
    EXPECT_EQ(spWord(16), 0x34567890u);
    EXPECT_EQ(spWord(20), 0x12u);
    EXPECT_EQ(spWord(24), 0x47u);
    EXPECT_EQ(callS(dmaPacketCloseTag, {kPacket}), 0x70000030);
    EXPECT_EQ(word(kPacket + 8), 0u);

    call(dmaPacketInit, {kPacket, 0x70000100});
    call(dmaPacketAddCnt, {kPacket, 0, 0, 0});
    // A nonzero fill, so that the zero padding checked below must have been written by the close.
    std::memset(sp() + 0x110, 0xEE, 48);
    EXPECT_EQ(callS(dmaPacketReserve, {kPacket, 5}), 0x70000110);
    // Five words are 20 bytes from 0x110, ending at 0x124. That completes one quadword; closing
    // pads three zero words up to 0x130 and raises the count to 2.
    EXPECT_EQ(current(), 0x70000100u + 36);
    EXPECT_EQ(spWord(0x100) & 0xFFFF, 1u);
    EXPECT_EQ(callS(dmaPacketCloseTag, {kPacket}), 0x70000130);
    EXPECT_EQ(spWord(0x100) & 0xFFFF, 2u);
    EXPECT_EQ(spWord(0x124), 0u);
    EXPECT_EQ(spWord(0x128), 0u);
    EXPECT_EQ(spWord(0x12C), 0u);
    EXPECT_EQ(callS(dmaPacketReset, {kPacket}), 0x70000100);
    EXPECT_EQ(current(), 0x70000100u);
}

TEST_F(DmaPackets, RefAndEndTagWords) {
    call(dmaPacketInit, {kPacket, 0x61000});
    // The fifth and sixth arguments travel in T0 and T1. T0 fills the tag's last word and T1 is
    // ORed into its first, turning 0x30000003 into 0xB0000003.
    ctx_.gpr[r5900::kRegT0].lo = 0xBB;
    ctx_.gpr[r5900::kRegT0 + 1].lo = 0x80000000u;
    call(dmaPacketAddRef, {kPacket, 0xF0001000u, 3, 0xAA});
    EXPECT_EQ(word(0x61000), 0xB0000003u);
    // In a tag, bit 31 marks a scratchpad address; the rest is masked to 29 bits, so 0xF0001000
    // becomes 0x90001000.
    EXPECT_EQ(word(0x61004), 0x90001000u);
    EXPECT_EQ(word(0x61008), 0xAAu);
    EXPECT_EQ(word(0x6100C), 0xBBu);
    EXPECT_EQ(word(kPacket + 8), 0u);  // no tag stays open
    ctx_.gpr[r5900::kRegT0 + 1].lo = 0;
    call(dmaPacketAddRef, {kPacket, 0x20400000u, 1, 0});
    EXPECT_EQ(word(0x61014), 0x00400000u);
    call(dmaPacketAddEnd, {kPacket, 0x5, 0x6, 0});
    EXPECT_EQ(word(0x61020), 0x70000000u);
    EXPECT_EQ(word(0x61024), 5u);
    EXPECT_EQ(word(0x61028), 6u);
    EXPECT_EQ(word(0x6102C), 0u);
    // Unlike a ref tag, the end tag stays open, so data can still be added behind it.
    EXPECT_EQ(word(kPacket + 8), 0x61020u);
}

TEST_F(DmaPackets, GifTagLoopCounts) {
    // A loop is NREG x 16 bytes in PACKED, NREG x 8 in REGLIST and 16 in IMAGE, and NREG 0 means
    // 16. A partial loop counts as one: REGLIST's 24 bytes over 16 round up to 2, and its end at
    // 16 + 24 = 40 is padded to 48.
    struct Case {
        uint64_t tagLow;
        uint32_t bytesAfter;
        uint64_t nloop;
        uint32_t end;  // current after closing, from the tag
    } cases[] = {
        {1ull << 60, 48, 3, 64},                 // PACKED, NREG 1, three A+D pairs
        {0, 48, 1, 64},                          // PACKED, NREG 16
        {2ull << 60 | 1ull << 58, 24, 2, 48},    // REGLIST, NREG 2, three 64-bit words
        {2ull << 58, 64, 4, 80},                 // IMAGE
        {1ull << 60 | 5, 32, 2, 48},             // opened with NLOOP 5: the two loops are added
    };
    for (const Case& c : cases) {
        call(dmaPacketInit, {kPacket, 0x62000});
        std::memset(rdram_ + 0x62000, 0xCC, 0x100);
        // The GIF tag is one 128-bit argument in A1, so the registers are loaded by hand.
        ctx_.gpr[r5900::kRegA1] = GuestQuad{c.tagLow, 0xE};
        ctx_.gpr[r5900::kRegA0].lo = kPacket;
        dmaPacketOpenGifTag(rdram_, ctx_, *rt_);
        EXPECT_EQ(word(kPacket + 12), 0x62000u);
        call(dmaPacketReserve, {kPacket, c.bytesAfter / 4});
        call(dmaPacketCloseGifTag, {kPacket});
        EXPECT_EQ(dword(0x62000), c.tagLow + c.nloop) << std::hex << c.tagLow;
        EXPECT_EQ(dword(0x62008), 0xEu);
        EXPECT_EQ(current(), 0x62000u + c.end);
        // Runs for the REGLIST case alone, where two padding words must have replaced the 0xCC
        // fill.
        for (uint32_t a = 0x62010 + c.bytesAfter; a < 0x62000 + c.end; a += 4) EXPECT_EQ(word(a), 0u);
        EXPECT_EQ(word(kPacket + 12), 0u);
    }
}

// A chain built by the builders and sent on the GIF channel reaches the GS parser: the
// packet sets BGCOLOR through the GS core's own A+D number and draws a sprite.
TEST_F(DmaPackets, BuiltChainsRunThroughSceDmaSendIntoTheGs) {
    constexpr uint32_t kBuf = 0x63000;
    call(dmaPacketInit, {kPacket, kBuf});
    // The GIF tag is nested in this end tag, so it must be closed first; the DMA close then counts
    // everything behind its own tag.
    call(dmaPacketAddEnd, {kPacket, 0, 0, 0});
    ctx_.gpr[r5900::kRegA1] = GuestQuad{1ull << 60 | 1ull << 15, 0xE};  // PACKED, NREG 1, EOP
    ctx_.gpr[r5900::kRegA0].lo = kPacket;
    dmaPacketOpenGifTag(rdram_, ctx_, *rt_);
    const uint64_t frame = 0x200 | 1ull << 16;  // FBP 0x200 (words / 2048), 64 pixels wide, CT32
    // Order matters: the frame, scissor, offset and primitive type must be set before the
    // vertices, and the second 0x05 write draws the sprite. Coordinates carry four fraction bits,
    // so 8 << 4 is x = 8.
    const std::pair<uint32_t, uint64_t> regs[] = {
        {0x5F, 0x123456}, {0x4C, frame}, {0x40, 63ull << 16 | 63ull << 48}, {0x18, 0}, {0x47, 0x30000},
        {0x4E, 1ull << 32}, {0x00, 6}, {0x01, 0x80102030}, {0x05, 0}, {0x05, (8ull << 4) | (4ull << 4) << 16},
    };
    for (const auto& [reg, value] : regs) call(dmaPacketAddAd, {kPacket, reg, value});
    call(dmaPacketCloseGifTag, {kPacket});
    EXPECT_EQ(callS(dmaPacketCloseTag, {kPacket}), static_cast<int64_t>(kBuf + 16 + 16 + 16 * std::size(regs)));
    // Ten register writes plus the GIF tag make 11 quadwords for the DMA tag, while NLOOP counts
    // just the ten.
    EXPECT_EQ(word(kBuf) & 0xFFFF, 1u + std::size(regs));
    EXPECT_EQ(dword(kBuf + 16) & 0x7FFF, std::size(regs));

    ASSERT_EQ(callS(sceDmaSend, {2, kBuf}), 0);
    EXPECT_EQ(uint64_t{mem().gsRegisters()[GSPrivRegs::BGCOLOR]}, 0x123456u);
    const uint8_t* vram = mem().getGSMemory();
    // The frame base counts 2048-word pages and this reader takes 64-word blocks, hence the factor
    // 32. The sprite's far edges are exclusive: (7, 3) is its last pixel and x = 8 lies outside.
    EXPECT_EQ(gsReadPixel(vram, 0, 0x200 * 32, 1, 0, 0), 0x80102030u);
    EXPECT_EQ(gsReadPixel(vram, 0, 0x200 * 32, 1, 7, 3), 0x80102030u);
    EXPECT_NE(gsReadPixel(vram, 0, 0x200 * 32, 1, 8, 0), 0x80102030u);
}

}  // namespace

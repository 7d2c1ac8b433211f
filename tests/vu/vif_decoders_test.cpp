// The VIF0 and VIF1 command decoders over a machine of the test's own.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/vu/vif_test_support.h"
#include "app/app_env.h"

using namespace viftest;

namespace {

constexpr uint32_t kStcycl = 0x01, kOffset = 0x02, kBase = 0x03, kItop = 0x04, kStmod = 0x05, kMskpath3 = 0x06,
                   kMark = 0x07, kMscal = 0x14, kMscalf = 0x15, kMscnt = 0x17, kStmask = 0x20, kStrow = 0x30,
                   kStcol = 0x31, kMpg = 0x4A, kDirect = 0x50, kDirectHl = 0x51;

// Builds the low 64 bits of a GIF tag. flg and nreg are widened first because shifting a 32-bit
// value by 58 or 60 is undefined. nloop must not exceed 0x7FFF, or it would run into the EOP bit
// at 15.
uint64_t gifTag(uint32_t nloop, uint32_t flg, uint32_t nreg, bool eop = false) {
    return nloop | (eop ? 1ull << 15 : 0) | (uint64_t{flg} << 58) | (uint64_t{nreg} << 60);
}

TEST(VifDecoders, StreamsShorterThanAWordDoNothing) {
    for (uint32_t n = 0; n < 4; ++n) {
        FakeVifMachine m;
        const uint8_t bytes[3] = {0xFF, 0xFF, 0xFF};
        decodeVif1Stream(m, bytes, n > 3 ? 3 : n);
        decodeVif0Stream(m, bytes, n > 3 ? 3 : n);
        EXPECT_EQ(m.regs[1].code, 0u);
        EXPECT_EQ(m.regs[0].code, 0u);
    }
}

TEST(VifDecoders, EveryWordSetsNumAndCodeAndTheIBitOnlySetsInt) {
    for (int unit = 0; unit < 2; ++unit) {
        FakeVifMachine m;
        VifStream s;
        s.cmd(kStcycl, 0x12, 0x0401);
        s.word(0x80000000u | (kItop << 24) | (0x34u << 16) | 0x155);  // ITOP with the I bit
        s.raw("\x01\x02", 2);                                          // trailing bytes
        if (unit == 1) runVif1(m, s);
        else runVif0(m, s);
        const VifRegisters& r = m.regs[unit];
        EXPECT_EQ(r.cycle, 0x0401u);
        EXPECT_EQ(r.itops, 0x155u);
        EXPECT_EQ(r.num, 0x34u);
        EXPECT_EQ(r.code, 0x80000000u | (kItop << 24) | (0x34u << 16) | 0x155);
        EXPECT_EQ(r.stat, kVifStatInt);
    }
}

TEST(VifDecoders, RegisterCommandsOfBothUnits) {
    FakeVifMachine m;
    VifStream s;
    s.cmd(kStmod, 0, 0xFFFE).cmd(kMark, 0, 0xBEEF).cmd(kItop, 0, 0xFFFF);
    s.cmd(kStmask).word(0xA5A5A5A5u);
    s.cmd(kStrow).word(1).word(2).word(3).word(4);
    s.cmd(kStcol).word(5).word(6).word(7).word(8);
    s.cmd(0x10).cmd(0x11).cmd(0x13).cmd(0x00);  // FLUSHE, FLUSH, FLUSHA, NOP
    // A closing STCYCL is the marker in many of these tests: cycle takes its immediate only if the
    // decoder gets that far, so a command that took too many words or ended the stream shows up
    // there.
    s.cmd(kStcycl, 0, 0x0203);
    for (int unit = 0; unit < 2; ++unit) {
        if (unit == 1) runVif1(m, s);
        else runVif0(m, s);
        const VifRegisters& r = m.regs[unit];
        EXPECT_EQ(r.mode, 2u);
        EXPECT_EQ(r.mark, 0xBEEFu);
        EXPECT_EQ(r.stat, kVifStatMrk);
        EXPECT_EQ(r.itops, 0x3FFu);
        EXPECT_EQ(r.mask, 0xA5A5A5A5u);
        // The decimal weights give each register its own digit, so 1, 2, 3, 4 make 4321 only in
        // the right order.
        EXPECT_EQ(r.r[0] + r.r[1] * 10 + r.r[2] * 100 + r.r[3] * 1000, 4321u);
        EXPECT_EQ(r.c[0] + r.c[1] * 10 + r.c[2] * 100 + r.c[3] * 1000, 8765u);
        EXPECT_EQ(r.cycle, 0x0203u) << "the stream went on to its end";
    }
}

struct CutPayload {
    uint32_t opcode;
    uint32_t present;  // payload words in the stream
};

class VifCutPayload : public testing::TestWithParam<CutPayload> {};

// STMASK needs one payload word, STROW and STCOL four. With fewer, even the words that are there
// are not stored: STROW with three of four still leaves r[0] at 0.
TEST_P(VifCutPayload, LeavesTheRegisterAndEndsProcessing) {
    for (int unit = 0; unit < 2; ++unit) {
        FakeVifMachine m;
        VifStream s;
        s.cmd(GetParam().opcode);
        for (uint32_t n = 0; n < GetParam().present; ++n) s.word(0x11111111u);
        if (unit == 1) runVif1(m, s);
        else runVif0(m, s);
        const VifRegisters& r = m.regs[unit];
        EXPECT_EQ(r.mask, 0u);
        EXPECT_EQ(r.r[0] | r.r[1] | r.r[2] | r.r[3], 0u);
        EXPECT_EQ(r.c[0] | r.c[1] | r.c[2] | r.c[3], 0u);
    }
}
INSTANTIATE_TEST_SUITE_P(All, VifCutPayload,
                         testing::Values(CutPayload{kStmask, 0}, CutPayload{kStrow, 3}, CutPayload{kStrow, 0},
                                         CutPayload{kStcol, 3}, CutPayload{kStcol, 1}));

TEST(VifDecoders, StrowAtTheEndOfOneFifoQuadwordChangesNothing) {
    FakeVifMachine m;
    VifStream first, second;
    // Three NOPs put STROW in the last word of the quadword. The decoder does not remember an
    // unfinished STROW between calls, so words 1 to 4 of the next stream are decoded as commands
    // with opcode 0.
    first.cmd(0).cmd(0).cmd(0).cmd(kStrow);
    second.word(1).word(2).word(3).word(4);  // the next store is a stream of its own
    runVif1(m, first);
    runVif1(m, second);
    EXPECT_EQ(m.regs[1].r[0] | m.regs[1].r[1] | m.regs[1].r[2] | m.regs[1].r[3], 0u);
}

TEST(VifDecoders, Vif0EndsAtVif1OnlyAndUnknownCommands) {
    for (uint32_t opcode : {kOffset, kBase, kMskpath3, kDirect, kDirectHl, 0x12u, 0x08u, 0x4Bu, 0x40u}) {
        FakeVifMachine m;
        VifStream s;
        s.cmd(opcode, 1, 1).cmd(kStcycl, 0, 0x0101);
        runVif0(m, s);
        EXPECT_EQ(m.regs[0].cycle, 0u) << "opcode " << opcode;
        EXPECT_FALSE(m.masked);
    }
}

TEST(VifDecoders, Vif1SkipsUnknownOpcodesAsOneWord) {
    for (uint32_t opcode : {0x12u, 0x08u, 0x0Fu, 0x4Bu, 0x40u, 0x5Fu}) {
        FakeVifMachine m;
        VifStream s;
        // NUM and the immediate are 4, yet neither may be taken as a payload length: the STCYCL is
        // the very next word.
        s.cmd(opcode, 4, 4).cmd(kStcycl, 0, 0x0101);
        runVif1(m, s);
        EXPECT_EQ(m.regs[1].cycle, 0x0101u) << "opcode " << opcode;
    }
}

TEST(VifDecoders, Vif0ProgramStartsNeedAVu0Kick) {
    FakeVifMachine m;
    m.kicksInstalled[0] = false;
    VifStream s;
    s.cmd(kItop, 0, 0x21).cmd(kMscal, 0, 0x10).cmd(kStcycl, 0, 0x0101);
    runVif0(m, s);
    EXPECT_EQ(m.regs[0].cycle, 0u) << "without VU0 there is nothing to start: processing ends";
    EXPECT_TRUE(m.kicks.empty());

    m.kicksInstalled[0] = true;
    VifStream t;
    // A program address counts 8-byte instruction pairs, so immediate 0x10 starts at byte 0x80.
    // ITOP comes first because the kick passes on the itops value held at that moment. MSCNT
    // continues a program, which the kick records as start being false.
    t.cmd(kItop, 0, 0x21).cmd(kMscal, 0, 0x10).cmd(kMscalf, 0, 0x11).cmd(kMscnt).cmd(kStcycl, 0, 0x0101);
    runVif0(m, t);
    ASSERT_EQ(m.kicks.size(), 3u);
    EXPECT_TRUE(m.kicks[0].start);
    EXPECT_EQ(m.kicks[0].unit, 0);
    EXPECT_EQ(m.kicks[0].pc, 0x80u);
    EXPECT_EQ(m.kicks[0].itop, 0x21u);
    EXPECT_EQ(m.kicks[1].pc, 0x88u);
    EXPECT_FALSE(m.kicks[2].start);
    EXPECT_EQ(m.regs[0].cycle, 0x0101u);
    EXPECT_EQ(m.regs[0].stat & kVifStatDbf, 0u) << "VIF0 has no double buffer";
}

TEST(VifDecoders, OffsetThenProgramStartsAlternateTheBuffers) {
    FakeVifMachine m;
    VifStream s;
    s.cmd(kBase, 0, 0x40).cmd(kItop, 0, 0x7);
    runVif1(m, s);
    EXPECT_EQ(m.regs[1].tops, 0u) << "BASE alone moves neither TOPS nor DBF";
    EXPECT_EQ(m.regs[1].stat & kVifStatDbf, 0u);

    VifStream t;
    // OFFSET sets TOPS to BASE and clears DBF. Each start then passes the current TOPS on as TOP,
    // flips DBF and moves TOPS to the other buffer: the first gets 0x40 and leaves TOPS at 0x140,
    // the second gets 0x140 and leaves 0x40, the third gets 0x40 again. After an odd number of
    // starts DBF is set.
    t.cmd(kOffset, 0, 0x100).cmd(kMscal, 0, 1).cmd(kMscalf, 0, 2).cmd(kMscal, 0, 3);
    runVif1(m, t);
    ASSERT_EQ(m.kicks.size(), 3u);
    const uint32_t tops[3] = {0x40, 0x140, 0x40};
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(m.kicks[n].unit, 1);
        EXPECT_EQ(m.kicks[n].pc, 8u * (n + 1));
        EXPECT_EQ(m.kicks[n].top, tops[n]);
        EXPECT_EQ(m.kicks[n].itop, 7u);
    }
    EXPECT_EQ(m.regs[1].tops, 0x140u);
    EXPECT_NE(m.regs[1].stat & kVifStatDbf, 0u);
    EXPECT_EQ(m.regs[1].top, 0x40u);

    VifStream u;
    u.cmd(kOffset, 0, 0x100);
    runVif1(m, u);
    EXPECT_EQ(m.regs[1].stat & kVifStatDbf, 0u);
    EXPECT_EQ(m.regs[1].tops, 0x40u);
}

TEST(VifDecoders, BuffersSwapWithoutAKickAndMscntPassesNoPc) {
    FakeVifMachine m;
    m.kicksInstalled[1] = false;
    VifStream s;
    // The buffers swap even with no kick installed. TOPS becomes 0x3F0 + 0x20 = 0x410, cut to
    // 0x10, and MSCNT later passes that wrapped value as TOP.
    s.cmd(kBase, 0, 0x3F0).cmd(kOffset, 0, 0x20).cmd(kMscal, 0, 5);
    runVif1(m, s);
    EXPECT_EQ(m.regs[1].tops, (0x3F0u + 0x20u) & 0x3FF) << "TOPS wraps at 10 bits";
    EXPECT_NE(m.regs[1].stat & kVifStatDbf, 0u);
    EXPECT_EQ(m.regs[1].top, 0x3F0u);

    m.kicksInstalled[1] = true;
    VifStream t;
    t.cmd(kMscnt, 0, 0x55);
    runVif1(m, t);
    ASSERT_EQ(m.kicks.size(), 1u);
    EXPECT_FALSE(m.kicks[0].start);
    EXPECT_EQ(m.kicks[0].top, 0x10u);
    EXPECT_EQ(m.regs[1].tops, 0x3F0u);
    EXPECT_EQ(m.regs[1].stat & kVifStatDbf, 0u);
}

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17. Since 7 is odd, 256 bytes in a row
// all differ, and data copied a few bytes off fails the compare.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

TEST(VifDecoders, MpgLoadsVu1MicroMemoryOnlyWhenItChanges) {
    FakeVifMachine m;
    const std::vector<uint8_t> code = pattern(2048, 3);
    VifStream s;
    // Immediate 0x10 is a pair index, which puts the code at byte 0x80. NUM 0 stands for 256, so
    // the payload is 256 * 8 = 2048 bytes.
    s.cmd(kMpg, 0, 0x10).raw(code.data(), code.size()).cmd(kStcycl, 0, 0x0101);
    runVif1(m, s);
    EXPECT_EQ(0, std::memcmp(m.micro[1].data() + 0x80, code.data(), 2048)) << "NUM 0 loads 256 pairs";
    EXPECT_EQ(m.micro[1][0x80 + 2048], 0);
    EXPECT_EQ(m.versions[1], 1u);
    EXPECT_EQ(m.regs[1].cycle, 0x0101u);

    runVif1(m, s);
    EXPECT_EQ(m.versions[1], 1u) << "identical code: no change, no new version";

    FakeVifMachine v0;
    const std::vector<uint8_t> small = pattern(16, 9);
    VifStream t;
    t.cmd(kMpg, 2, 0x201).raw(small.data(), small.size());  // IMM bit 9 is dropped on VIF0
    runVif0(v0, t);
    runVif0(v0, t);
    EXPECT_EQ(0, std::memcmp(v0.micro[0].data() + 8, small.data(), 16));
    EXPECT_EQ(v0.versions[0], 2u) << "VIF0 counts every load";
}

TEST(VifDecoders, MpgIsCutAtTheEndOfMicroMemory) {
    FakeVifMachine m;
    const std::vector<uint8_t> code = pattern(512, 1);
    VifStream s;
    // The load would run from 0x3F00 for 64 * 8 = 512 bytes, up to 0x4100, but VU1 micro memory
    // ends at 0x4000. Only the first 256 bytes are stored. The stream still moves on by all 512,
    // or the leftover code would be decoded as commands.
    s.cmd(kMpg, 64, 0x3F00 / 8).raw(code.data(), code.size()).cmd(kStcycl, 0, 0x0101);
    runVif1(m, s);
    EXPECT_EQ(0, std::memcmp(m.micro[1].data() + 0x3F00, code.data(), 256));
    EXPECT_EQ(m.regs[1].cycle, 0x0101u) << "the whole 512 bytes are skipped";
    EXPECT_TRUE(m.guardsIntact());

    FakeVifMachine past;
    VifStream t;
    t.cmd(kMpg, 1, 0x800).word(0x12345678).word(0x9ABCDEF0).cmd(kStcycl, 0, 0x0101);
    runVif1(past, t);
    EXPECT_EQ(past.versions[1], 0u) << "a destination at 0x4000 or above writes nothing";
    EXPECT_EQ(past.regs[1].cycle, 0x0101u);

    for (int unit = 0; unit < 2; ++unit) {
        FakeVifMachine cut;
        VifStream u;
        // NUM 2 needs four words. An incomplete payload is dropped whole on both units, even
        // though the first pair is there.
        u.cmd(kMpg, 2, 0).word(1).word(2).word(3);  // one word short
        if (unit == 1) runVif1(cut, u);
        else runVif0(cut, u);
        EXPECT_EQ(cut.versions[unit], 0u);
        EXPECT_EQ(cut.micro[unit][0], 0);
    }
}

TEST(VifDecoders, DirectSendsWholeQuadwordsOnPath2) {
    FakeVifMachine m;
    VifStream s;
    s.cmd(kDirectHl, 0, 2).qword(gifTag(1, 0, 1, true), 0xE).qword(0x1234, 0x5678).cmd(kStcycl, 0, 0x0101);
    runVif1(m, s);
    ASSERT_EQ(m.gif.size(), 1u);
    EXPECT_EQ(m.gif[0].path, 2u);
    EXPECT_EQ(m.gif[0].bytes.size(), 32u);
    EXPECT_TRUE(m.gif[0].flush);
    EXPECT_TRUE(m.gif[0].hl);
    EXPECT_EQ(0, std::memcmp(m.gif[0].bytes.data(), s.bytes.data() + 4, 32)) << "sent as it is";
    EXPECT_EQ(m.regs[1].cycle, 0x0101u);

    FakeVifMachine early;
    VifStream t;
    // Three quadwords are announced but only 40 bytes follow the command. Two whole quadwords are
    // sent, and the STCYCL lies inside the incomplete third, so it is never decoded.
    t.cmd(kDirect, 0, 3).qword(gifTag(1, 0, 1), 0).qword(0, 0).cmd(kStcycl, 0, 0x0101).word(0);
    runVif1(early, t);
    EXPECT_EQ(early.regs[1].cycle, 0u) << "the rest of the DIRECT data is not awaited: processing ends";
    ASSERT_EQ(early.gif.size(), 1u);
    EXPECT_EQ(early.gif[0].bytes.size(), 32u) << "only the whole quadwords that are there";
    EXPECT_FALSE(early.gif[0].hl);
    EXPECT_EQ(early.pendingQwords, 0u) << "a PACKED packet cut off leaves nothing pending";
}

TEST(VifDecoders, DirectImm0MeansAFullSizedTransfer) {
    FakeVifMachine m;
    VifStream s;
    s.cmd(kDirect, 0, 0).qword(gifTag(0x7FFF, 2, 0), 0);
    // resize fills the rest with zeros. The first tag and its 32767 quadwords of IMAGE data take
    // up half the transfer. After that each zero quadword is a tag with NLOOP 0 and no data, so
    // the walk ends exactly at the end.
    s.bytes.resize(4 + 65536u * 16);
    s.cmd(kStcycl, 0, 0x0101);
    runVif1(m, s);
    ASSERT_EQ(m.gif.size(), 1u);
    EXPECT_EQ(m.gif[0].bytes.size(), 65536u * 16);
    EXPECT_EQ(m.regs[1].cycle, 0x0101u);
    EXPECT_EQ(m.pendingQwords, 0u) << "the tag walk goes on over every packet of the transfer";
}

TEST(VifDecoders, ACutOffImageContinuesInTheNextDirect) {
    FakeVifMachine m;
    VifStream first;
    // The 41 quadwords are the tag and 40 of its 100 data quadwords, which leaves 60 pending.
    // Unlike a cut STROW, this state is kept in the machine for the next call.
    first.cmd(kDirectHl, 0, 41).qword(gifTag(100, 2, 0), 0);
    for (uint64_t n = 0; n < 40; ++n) first.qword(n, ~n);
    runVif1(m, first);
    EXPECT_EQ(m.pendingQwords, 60u);
    EXPECT_EQ(m.pendingHl, 1u);

    VifStream second;
    second.cmd(kDirect, 0, 100);
    for (uint64_t n = 0; n < 60; ++n) second.qword(100 + n, 0);
    second.qword(gifTag(39, 2, 0, true), 0);
    for (uint64_t n = 0; n < 39; ++n) second.qword(200 + n, 0);
    runVif1(m, second);

    ASSERT_EQ(m.gif.size(), 3u);
    // The rest of the image arrives without a tag, so the decoder puts one of its own in front:
    // NLOOP 60, IMAGE, and EOP set although the original tag had none. The remaining 40 quadwords,
    // a tag with 39 of data, go out as a separate packet with the HL flag of their own command.
    const GifPacket& cont = m.gif[1];
    ASSERT_EQ(cont.bytes.size(), 16u + 60 * 16);
    uint64_t tag, regs;
    std::memcpy(&tag, cont.bytes.data(), 8);
    std::memcpy(&regs, cont.bytes.data() + 8, 8);
    EXPECT_EQ(tag, gifTag(60, 2, 0, true));
    EXPECT_EQ(regs, 0u);
    EXPECT_TRUE(cont.hl) << "the continuation keeps the DIRECTHL flag of its start";
    EXPECT_EQ(0, std::memcmp(cont.bytes.data() + 16, second.bytes.data() + 4, 60 * 16));
    EXPECT_EQ(m.gif[2].bytes.size(), 40u * 16);
    EXPECT_FALSE(m.gif[2].hl);
    EXPECT_EQ(m.pendingQwords, 0u);
    EXPECT_EQ(m.pendingHl, 0u);
}

TEST(VifDecoders, AContinuationSplitOverSeveralDirects) {
    FakeVifMachine m;
    // The state is set by hand as if an image had been cut with 10 quadwords to go. The DIRECT
    // brings 4, so the tag says 4 and 6 stay pending.
    m.pendingQwords = 10;
    m.pendingHl = 1;
    VifStream s;
    s.cmd(kDirect, 0, 4);
    for (uint64_t n = 0; n < 4; ++n) s.qword(n, 0);
    runVif1(m, s);
    ASSERT_EQ(m.gif.size(), 1u);
    uint64_t tag;
    std::memcpy(&tag, m.gif[0].bytes.data(), 8);
    EXPECT_EQ(tag, gifTag(4, 2, 0, false)) << "EOP only on the part that finishes the image";
    EXPECT_EQ(m.pendingQwords, 6u);
    EXPECT_EQ(m.pendingHl, 1u);
}

TEST(VifDecoders, Mskpath3FlushesOnlyWhenItUnmasks) {
    FakeVifMachine m;
    VifStream s;
    // Bit 15 is the mask. Setting it, even twice, flushes nothing; 0x7FFF clears it and flushes
    // once, and the second clear finds it already off.
    s.cmd(kMskpath3, 0, 0x8000).cmd(kMskpath3, 0, 0x8000);
    runVif1(m, s);
    EXPECT_TRUE(m.masked);
    EXPECT_TRUE(m.flushes.empty());
    VifStream t;
    t.cmd(kMskpath3, 0, 0x7FFF).cmd(kMskpath3, 0, 0);
    runVif1(m, t);
    EXPECT_FALSE(m.masked);
    ASSERT_EQ(m.flushes.size(), 1u);
    EXPECT_TRUE(m.flushes[0]) << "the flush also flushes the arbiter";
}

TEST(VifDecoders, MissingMemoriesSkipThePayload) {
    FakeVifMachine m;
    m.hasMemory = false;
    VifStream s;
    // MPG with NUM 1 carries two words and command 0x6C with NUM 1 carries four. Both lengths must
    // be worked out even with no memory to write to, or the STCYCL would be missed.
    s.cmd(kMpg, 1, 0).word(1).word(2).cmd(0x6C, 1, 0).word(1).word(2).word(3).word(4).cmd(kStcycl, 0, 0x0101);
    runVif1(m, s);
    runVif0(m, s);
    EXPECT_EQ(m.regs[1].cycle, 0x0101u);
    EXPECT_EQ(m.regs[0].cycle, 0x0101u);
    EXPECT_EQ(m.versions[0] + m.versions[1], 0u);
}

// The trace and the profile read their switches once per process: each case runs in a
// child process of its own with the switch set.
class VifChildProcess : public testing::Test {
protected:
    // The threadsafe style runs the test binary afresh for the child instead of only forking, so
    // the child does not inherit a switch that an earlier test already caused to be read.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Thirty commands in four calls would give 120 lines, so the cap is met during the third call and
// has to hold across calls. The child reports through its exit code, because a failed expectation
// inside it would not reach the parent.
TEST_F(VifChildProcess, TheTracePrintsAtMost80LinesPerProcess) {
    EXPECT_EXIT(
        {
            setenv(app_env::kVerboseLogs.name, "1", 1);
            FakeVifMachine m;
            VifStream s;
            for (int n = 0; n < 30; ++n) s.cmd(kStcycl, 3, 0x0102);
            testing::internal::CaptureStderr();
            for (int call = 0; call < 4; ++call) runVif1(m, s);
            const std::string out = testing::internal::GetCapturedStderr();
            size_t lines = 0;
            for (char ch : out) lines += ch == '\n';
            const bool first = out.rfind("[vif1:cmd] pos=0x0000 raw=0x01030102 opcode=0x01 num=3 imm=0x0102\n", 0) == 0;
            const bool second = out.find("[vif1:cmd] pos=0x0004 raw=0x01030102") != std::string::npos;
            std::exit(lines == 80 && vif1CmdLogLines().load() == 80 && first && second ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The two runs of a one-word stream count, while a VIF1 call of length 0 and a VIF0 call do not,
// so the total is 2. The variable has to be set before the first decode, as it is read once.
TEST_F(VifChildProcess, TheProfileCountsNonEmptyVif1Streams) {
    EXPECT_EXIT(
        {
            setenv(app_env::kProfile.name, "1", 1);
            FakeVifMachine m;
            VifStream s;
            s.cmd(0);
            runVif1(m, s);
            runVif1(m, s);
            decodeVif1Stream(m, s.bytes.data(), 0);
            decodeVif0Stream(m, s.bytes.data(), 4);
            std::exit(vif1ProfileCalls().load() == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

// The VU00/VU10 payload: byte layout read back by an independent reader that knows only
// the offset table, round trips, refusals that leave the unit unchanged, the cleared
// binding, and a program paused inside an XGKICK that resumes after a load.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gs/gs_registers.h"
#include "tests/gs/gif_packet_builder.h"
#include "tools/vu_encoder.h"
#include "tests/vu/vu_program_gen.h"
#include "tests/vu/vu_test_support.h"
#include "vu/jit/vu_jit.h"

using namespace vutest;
using namespace vuenc;

namespace {

using Bytes = std::vector<uint8_t>;

// The independent reader: little-endian fields at fixed offsets.
uint64_t field(const Bytes& b, size_t offset, int size) {
    // Gathers the lowest byte first, so 01 02 read with size 2 gives 0x0201. at() throws past the
    // end, so a payload that is too short fails the test instead of giving a stray value.
    uint64_t v = 0;
    for (int k = 0; k < size; ++k) v |= uint64_t(b.at(offset + k)) << (8 * k);
    return v;
}
void setField(Bytes& b, size_t offset, int size, uint64_t v) {
    // The cast drops the bits of v above the field's width. The length of b stays the same, so the
    // offsets behind the field still hold.
    for (int k = 0; k < size; ++k) b.at(offset + k) = static_cast<uint8_t>(v >> (8 * k));
}

// The count L of these bytes sits just before them, at 2285. Offsets written as kTail + n hold
// only while L is 0: with L = 48 the second table begins at 2337.
constexpr size_t kTail = 2289;  // start of the XGKICK bytes; the second table follows them

Bytes saved(const VectorUnit& vu) {
    Bytes out;
    vu.saveState(out);
    return out;
}

// A unit with a distinct value in every kind of field and something in every pool.
void fillDistinct(VectorUnit& vu) {
    // Registers get different values so that a swapped order or a wrong stride shows in the byte
    // checks. VF3.y, for example, becomes 0x3F000000 + 3 * 4 + 1 = 0x3F00000D.
    VuRegisters& r = vu.regs();
    for (uint32_t n = 0; n < 32; ++n)
        for (uint32_t c = 0; c < 4; ++c) r.vf[n][c] = 0x3F000000u + n * 4 + c;
    for (uint32_t n = 0; n < 16; ++n) r.vi[n] = 0x100 + n;
    for (uint32_t c = 0; c < 4; ++c) r.acc[c] = 0x40000000u + c;
    r.q = 0x11, r.p = 0x22, r.i = 0x33, r.r = 0x3F812345, r.tpc = 0x1238;
    r.macFlag = 0x55, r.clipFlag = 0x66, r.statusFlag = 0x77;
    r.cycleMirror = 0x0123456789ABCDEFull;
    r.endPending = 1, r.debugStopPending = 0, r.dBitEnable = 1, r.tBitEnable = 0, r.stoppedByD = 0, r.stoppedByT = 1;
    r.top = 0x3A0, r.itop = 0x2B0, r.branchPending = 1, r.branchTarget = 0x88, r.branchDelay = 1;
    // Every pool with slots is filled in a slot other than 0, which tests the entry size as well
    // as the base offset. Its mask gets the bit of the same slot, so slot 3 goes with 1 << 3.
    vu.flagPipe[3] = {1000, 996, 0xA, 0xB, 0xC, 0xD, 1, 1, 1, 0, 1};
    vu.flagPipeMask = 1u << 3;
    vu.qPending = {1005, 0x40400000, 0x10, 1};
    vu.pPipe[1] = {1010, 0x41000000, 1};
    vu.pPipeMask = 2;
    vu.storeQueue[2] = {1001, 0x1230, {1, 2, 3, 4}, 0x9, 1};
    vu.storeQueueMask = 4;
    vu.vfWriteQueue[15] = {1003, 77, {5, 6, 7, 8}, 7, 0xC, 1};
    vu.vfWriteQueueMask = 1u << 15;
    vu.viWriteQueue[4] = {1002, 78, 0xBEEF, 9, 1};
    vu.viWriteQueueMask = 1u << 4;
    vu.accWriteQueue[7] = {1004, 79, {9, 10, 11, 12}, 0x3, 1};
    vu.accWriteQueueMask = 1u << 7;
    // The three maxima set further down repeat these ready cycles, 1111, 1112 and 1113, so the
    // summary agrees with the scoreboard.
    vu.vfReadyCycle[31][3] = 1111;
    vu.viReadyCycle[15] = 1112;
    vu.accReadyCycle[2] = 1113;
    // These are write sequence numbers, not cycles. The limit on ready cycles does not apply to
    // them: 1116 would be past 1060 + 54 = 1114, yet this fixture has to load.
    vu.vfLastWriteSeq[30][1] = 1114;
    vu.viLastWriteSeq[14] = 1115;
    vu.accLastWriteSeq[1] = 1116;
    vu.fmacRing[5] = {1006, {13, 14, 15, 16}, {17, 18, 19, 20}, 12, 0xF, 13, 0x1};
    vu.fmacRingMask = 1u << 5;
    vu.accPendingValue[0] = 0x21, vu.accPendingValue[3] = 0x24;
    // Mask 0x9 has bits 0 and 3 set, the two components given a pending value above.
    vu.accPendingReady = 999, vu.lastPipeUpdateCycle = 998, vu.accPendingMask = 0x9;
    // Every ready cycle at most the longest latency (54) past the unit's own.
    vu.cycle = 1060, vu.writeSeq = 80, vu.maxVfReady = 1111, vu.maxViReady = 1112, vu.maxAccReady = 1113;
    vu.flagPipeNextEvent = 1000, vu.efuBusyUntil = 1009;
    vu.clipShadow = 0xC1, vu.currentUpperWord = 0x2FF, vu.viOldValue = 0x1234, vu.viOldReg = 9;
    vu.viOldValid = 1, vu.halted = 0, vu.pendingStopD = 1, vu.pendingStopT = 0;
}

TEST(VuSaveState, AnIdleUnitSavesTheFixedPayloadAtTheTableOffsets) {
    VectorUnit vu(1);
    fillDistinct(vu);
    const Bytes b = saved(vu);
    // With no XGKICK bytes the payload is 2289 bytes up to the second table plus 2851 for that
    // table. The last flag is therefore at offset 5139.
    ASSERT_EQ(b.size(), 5140u);
    EXPECT_EQ(field(b, 0, 4), 1u);
    EXPECT_EQ(field(b, 4, 1), 1u);
    EXPECT_EQ(field(b, 5 + 16 * 3 + 4, 4), 0x3F00000Du);  // VF3.y
    EXPECT_EQ(field(b, 517 + 4 * 7, 4), 0x107u);
    EXPECT_EQ(field(b, 581 + 12, 4), 0x40000003u);
    const uint32_t words[8] = {0x11, 0x22, 0x33, 0x3F812345, 0x1238, 0x55, 0x66, 0x77};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(field(b, 597 + 4 * k, 4), words[k]) << k;
    EXPECT_EQ(field(b, 629, 8), 0x0123456789ABCDEFull);
    const uint8_t bools[6] = {1, 0, 1, 0, 0, 1};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(field(b, 637 + k, 1), bools[k]) << k;
    EXPECT_EQ(field(b, 643, 4), 0x3A0u);
    EXPECT_EQ(field(b, 647, 4), 0x2B0u);
    EXPECT_EQ(field(b, 651, 1), 1u);
    EXPECT_EQ(field(b, 652, 4), 0x88u);
    EXPECT_EQ(field(b, 656, 4), 1u);
    // A flag pipe entry takes 37 bytes: two cycles of 8, four words of 4 and five flags. Eight
    // entries from 660 end at 956, where the Q result begins.
    const size_t fp = 660 + 37 * 3;
    EXPECT_EQ(field(b, fp, 8), 1000u);
    EXPECT_EQ(field(b, fp + 8, 8), 996u);
    EXPECT_EQ(field(b, fp + 16, 4), 0xAu);
    EXPECT_EQ(field(b, fp + 28, 4), 0xDu);
    EXPECT_EQ(field(b, fp + 32, 5), 0x0100010101ull);  // valid, MAC, status low, -, clip
    EXPECT_EQ(field(b, 956, 8), 1005u);
    EXPECT_EQ(field(b, 964, 4), 0x40400000u);
    EXPECT_EQ(field(b, 968, 4), 0x10u);
    EXPECT_EQ(field(b, 972, 1), 1u);
    EXPECT_EQ(field(b, 973 + 17, 8), 1010u);
    EXPECT_EQ(field(b, 973 + 17 + 8, 4), 0x41000000u);
    // A P slot takes 17 bytes like the Q entry. The word at +12, which holds 0x10 for Q, is zero
    // for P.
    EXPECT_EQ(field(b, 973 + 17 + 12, 4), 0u);
    EXPECT_EQ(field(b, 973 + 17 + 16, 1), 1u);
    const size_t st = 1007 + 30 * 2;
    EXPECT_EQ(field(b, st + 8, 4), 0x1230u);
    EXPECT_EQ(field(b, st + 12 + 12, 4), 4u);
    // Neighbouring single bytes are checked as one little-endian number here and below: mask 0x9
    // comes first and the valid flag 1 second, which reads as 0x0109.
    EXPECT_EQ(field(b, st + 28, 2), 0x0109u);
    const size_t vw = 1247 + 35 * 15;
    EXPECT_EQ(field(b, vw + 8, 8), 77u);
    EXPECT_EQ(field(b, vw + 16, 4), 5u);
    EXPECT_EQ(field(b, vw + 32, 3), 0x010C07u);
    const size_t iw = 1807 + 22 * 4;
    EXPECT_EQ(field(b, iw + 16, 4), 0xBEEFu);
    EXPECT_EQ(field(b, iw + 20, 2), 0x0109u);
    const size_t aw = 1983 + 34 * 7;
    EXPECT_EQ(field(b, aw, 8), 1004u);
    EXPECT_EQ(field(b, aw + 32, 2), 0x0103u);
    EXPECT_EQ(field(b, 2285, 4), 0u);  // L
    // Entries run by register, then by component, eight bytes each. (31 * 4 + 3) * 8 = 1016 is the
    // last VF entry, right before the VI cycles at 1024.
    EXPECT_EQ(field(b, kTail + (31 * 4 + 3) * 8, 8), 1111u);
    EXPECT_EQ(field(b, kTail + 1024 + 15 * 8, 8), 1112u);
    EXPECT_EQ(field(b, kTail + 1152 + 2 * 8, 8), 1113u);
    EXPECT_EQ(field(b, kTail + 1184 + (30 * 4 + 1) * 8, 8), 1114u);
    EXPECT_EQ(field(b, kTail + 2208 + 14 * 8, 8), 1115u);
    EXPECT_EQ(field(b, kTail + 2336 + 8, 8), 1116u);
    const size_t fr = kTail + 2368 + 44 * 5;
    EXPECT_EQ(field(b, fr, 8), 1006u);
    EXPECT_EQ(field(b, fr + 8, 4), 13u);
    EXPECT_EQ(field(b, fr + 24, 4), 17u);
    // The bytes in order are 0C, 0F, 0D, 01: first destination and its mask, then the second
    // destination and its mask.
    EXPECT_EQ(field(b, fr + 40, 4), 0x010D0F0Cu);
    EXPECT_EQ(field(b, kTail + 2720 + 12, 4), 0x24u);
    EXPECT_EQ(field(b, kTail + 2736, 8), 999u);
    EXPECT_EQ(field(b, kTail + 2744, 8), 998u);
    // The low byte 0x20 is fmacRingMask, 1 << 5, stored in one byte. accPendingMask follows it as
    // 0x09.
    EXPECT_EQ(field(b, kTail + 2752, 2), 0x0920u);
    const uint64_t wide[7] = {1060, 80, 1111, 1112, 1113, 1000, 1009};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(field(b, kTail + 2754 + 8 * k, 8), wide[k]) << k;
    // The six slot masks come first, in the order of their pools, then the clip shadow, the
    // current upper word and the old VI value.
    const uint32_t masks[9] = {1u << 3, 2, 4, 1u << 15, 1u << 4, 1u << 7, 0xC1, 0x2FF, 0x1234};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(field(b, kTail + 2810 + 4 * k, 4), masks[k]) << k;
    EXPECT_EQ(field(b, kTail + 2846, 1), 9u);
    EXPECT_EQ(field(b, kTail + 2847, 4), 0x00010001u);  // viOldValid, halted, stop D, stop T
}

TEST(VuSaveState, ALoadRestoresEveryFieldAndReportsTheBytesUsed) {
    VectorUnit a(1);
    fillDistinct(a);
    a.xgkickActive = 1;
    // An active transfer adds the bytes copied so far to the payload, here 48, not the 64 its tag
    // asks for. The last 16 bytes written to the buffer below are therefore not saved.
    a.xgkickCopied = 48;
    a.xgkickTagEnd = 64;
    a.xgkickAddress = 0x100;
    a.xgkickCredit = 3;
    a.xgkickStartCycle = 990;
    for (int k = 0; k < 64; ++k) a.xgkickBuffer[k] = static_cast<uint8_t>(k + 1);
    Bytes b = saved(a);
    ASSERT_EQ(b.size(), 5140u + 48);
    EXPECT_EQ(field(b, 2285, 4), 48u);
    EXPECT_EQ(field(b, 2289 + 47, 1), 48u);
    b.push_back(0xAB);  // the next chunk's byte stays unread

    VectorUnit c(1);
    // This byte lies past the 48 that are loaded. Together with the jit values below it stands for
    // what an earlier program left behind, so the test can tell a reset from a field the load
    // never touched.
    c.xgkickBuffer[60] = 0x77;
    VuJit& jit = c.jitState();
    jit.programReadsFlags = 0;
    jit.deadResult[3] = 1;
    jit.entryStates[3] = VuJit::kEntryFast;
    jit.nextEventCycle = 5;
    size_t used = 0;
    ASSERT_TRUE(c.loadState(b.data(), b.size(), used));
    EXPECT_EQ(jit.programReadsFlags, 1);
    EXPECT_EQ(jit.deadResult[3], 0);
    EXPECT_EQ(jit.entryStates[3], VuJit::kEntryUnknown);
    // The flag pipe has an entry due at 1000, but the expected event is the store at 1001, so flag
    // entries do not count towards this value.
    EXPECT_EQ(jit.nextEventCycle, 1001u);  // the queued store is the first result due
    EXPECT_EQ(used, 5140u + 48);
    // Without the extra byte b is the original payload again, and saving the loaded unit must
    // reproduce it byte for byte.
    b.pop_back();
    EXPECT_EQ(saved(c), b);
    EXPECT_EQ(c.xgkickBuffer[47], 48);
    EXPECT_EQ(c.xgkickBuffer[48], 0);  // zero beyond L
    EXPECT_EQ(c.xgkickBuffer[60], 0);
}

// A case edits a sound payload in place just before the load, so a refusal can only come from that
// edit.
struct Refusal {
    const char* name;
    std::function<void(Bytes&)> damage;
};

class VuSaveStateRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(VuSaveStateRefusal, LeavesTheUnitUnchanged) {
    VectorUnit source(1);
    fillDistinct(source);
    Bytes payload = saved(source);
    GetParam().damage(payload);

    VectorUnit target(1);
    // These differ from what the payload holds, so a load that wrote some fields before refusing
    // would show in the comparison.
    target.regs().vf[4][1] = 0x12345678;
    target.cycle = 42;
    target.xgkickBuffer[5] = 9;
    target.decodedValid = 1;
    // The saved bytes cannot show everything: with no transfer open they leave out the XGKICK
    // buffer, and they do not carry the binding. That is why xgkickBuffer and decodedValid get
    // their own checks below.
    const Bytes before = saved(target);
    // A marker value: a refused load must not write the count of used bytes either.
    size_t used = 777;
    EXPECT_FALSE(target.loadState(payload.data(), payload.size(), used));
    EXPECT_EQ(used, 777u);
    EXPECT_EQ(saved(target), before);
    EXPECT_EQ(target.xgkickBuffer[5], 9);
    EXPECT_EQ(target.decodedValid, 1);
}

// Each base is the one before plus slots times entry size: 1007 + 8 * 30 = 1247, 1247 + 16 * 35 =
// 1807, 1807 + 8 * 22 = 1983. A new field in an entry moves all the bases after it.
constexpr size_t kStore = 1007, kVfw = 1247, kViw = 1807, kAccw = 1983, kRing = kTail + 2368;
// Seven 8-byte values start at kCycle: the cycle, the write sequence, the VF, VI and ACC maxima at
// +16, +24 and +32, the next flag event at +40 and the EFU's busy cycle at +48.
constexpr size_t kXgkick = 2255, kCycle = kTail + 2754;
constexpr uint64_t kPastLatency = 1060 + 55;  // one cycle past the longest latency from the fixture's cycle

// An open transfer whose tag's data is not yet all copied, as a paused XGKICK leaves it.
void openTransfer(Bytes& b, uint32_t copied, uint32_t tagEnd, uint32_t packetEnd) {
    setField(b, kXgkick, 1, 1);
    setField(b, kXgkick + 6, 4, packetEnd);
    setField(b, kXgkick + 10, 4, copied);
    setField(b, kXgkick + 14, 4, tagEnd);
    // L stays 0 although copied is not, so the second table keeps its place at kTail. A load
    // accepts this, as the sound transfer further down shows, so L cannot be the reason for a
    // refusal.
    setField(b, 2285, 4, 0);
}

// Transfers move 16 bytes at a time. From 48 the positions are 64 and 80, so a tag end of 56 or 72
// is stepped over and never equalled, as is a packet end of 72. Copied 80 is already past a tag
// end of 64. An L of 16 with no bytes added leaves the payload 16 short. A TPC of 0x4000 is the
// first address past VU1's 16 KiB of micro memory. Cases that write kPastLatency use 1115, one
// more than the fixture's cycle allows.
INSTANTIATE_TEST_SUITE_P(
    Payloads, VuSaveStateRefusal,
    ::testing::Values(
        Refusal{"Version2", [](Bytes& b) { setField(b, 0, 4, 2); }},
        Refusal{"Version0", [](Bytes& b) { setField(b, 0, 4, 0); }},
        Refusal{"OtherUnit", [](Bytes& b) { setField(b, 4, 1, 0); }},
        Refusal{"Empty", [](Bytes& b) { b.clear(); }},
        Refusal{"CutInTheRegisters", [](Bytes& b) { b.resize(300); }},
        Refusal{"CutBeforeL", [](Bytes& b) { b.resize(2287); }},
        Refusal{"CutByOneByte", [](Bytes& b) { b.pop_back(); }},
        Refusal{"LBeyondTheBytes", [](Bytes& b) { setField(b, 2285, 4, 16); }},
        Refusal{"EndPendingTwo", [](Bytes& b) { setField(b, 637, 1, 2); }},
        Refusal{"FlagPipeValidTwo", [](Bytes& b) { setField(b, 660 + 32, 1, 2); }},
        Refusal{"QPendingTwo", [](Bytes& b) { setField(b, 972, 1, 2); }},
        Refusal{"LastBoolTwo", [](Bytes& b) { setField(b, kTail + 2850, 1, 2); }},
        Refusal{"LAbove64KiB",
                [](Bytes& b) {
                    setField(b, 2285, 4, 65537);
                    // The bytes are really supplied, so the payload is long enough for its L and
                    // the refusal comes from the 64 KiB limit rather than from a short read.
                    b.insert(b.begin() + kTail, 65537, 0);
                }},
        // Register numbers, masks and positions that index arrays.
        Refusal{"VfWriteRegister32", [](Bytes& b) { setField(b, kVfw + 32, 1, 32); }},
        Refusal{"VfWriteMask16", [](Bytes& b) { setField(b, kVfw + 33, 1, 16); }},
        Refusal{"ViWriteRegister16", [](Bytes& b) { setField(b, kViw + 20, 1, 16); }},
        Refusal{"StoreMask16", [](Bytes& b) { setField(b, kStore + 28, 1, 16); }},
        Refusal{"AccWriteMask16", [](Bytes& b) { setField(b, kAccw + 32, 1, 0x80); }},
        Refusal{"RingDest1_32", [](Bytes& b) { setField(b, kRing + 40, 1, 32); }},
        Refusal{"RingMask2_16", [](Bytes& b) { setField(b, kRing + 43, 1, 16); }},
        Refusal{"AccPendingMask16", [](Bytes& b) { setField(b, kTail + 2753, 1, 16); }},
        Refusal{"ViOldRegister16", [](Bytes& b) { setField(b, kTail + 2846, 1, 16); }},
        Refusal{"FlagPipeSlot8", [](Bytes& b) { setField(b, kTail + 2810, 4, 1u << 8); }},
        Refusal{"PPipeSlot2", [](Bytes& b) { setField(b, kTail + 2814, 4, 4); }},
        Refusal{"StoreSlot8", [](Bytes& b) { setField(b, kTail + 2818, 4, 1u << 8); }},
        Refusal{"VfWriteSlot16", [](Bytes& b) { setField(b, kTail + 2822, 4, 1u << 16); }},
        Refusal{"ViWriteSlot8", [](Bytes& b) { setField(b, kTail + 2826, 4, 1u << 8); }},
        Refusal{"AccWriteSlot8", [](Bytes& b) { setField(b, kTail + 2830, 4, 0x80000000u); }},
        Refusal{"PacketEndAbove64KiB", [](Bytes& b) { setField(b, 2261, 4, 65537); }},
        Refusal{"CopiedAbove64KiB", [](Bytes& b) { setField(b, 2265, 4, 65552); }},
        Refusal{"CopiedNotAQuadword", [](Bytes& b) { setField(b, 2265, 4, 40); }},
        Refusal{"TagEndAbove64KiB", [](Bytes& b) { setField(b, 2269, 4, 0xFFFFFFF0u); }},
        // Transfer ends the quadword steps would never meet, and a copy past its tag.
        Refusal{"TagEndNotAQuadword", [](Bytes& b) { openTransfer(b, 48, 72, 0); }},
        Refusal{"TagEndOneQuadwordShort", [](Bytes& b) { openTransfer(b, 48, 56, 0); }},
        Refusal{"PacketEndNotAQuadword", [](Bytes& b) { openTransfer(b, 48, 64, 72); }},
        Refusal{"CopiedPastTheOpenTag", [](Bytes& b) { openTransfer(b, 80, 64, 64); }},
        // Results due far past the unit's cycle: the drain and the stalls would step to them.
        Refusal{"QReadyFarAhead", [](Bytes& b) { setField(b, 956, 8, kPastLatency); }},
        Refusal{"QReadyAt2Pow40", [](Bytes& b) { setField(b, 956, 8, uint64_t{1} << 40); }},
        Refusal{"FlagPipeReadyFarAhead", [](Bytes& b) { setField(b, 660 + 37 * 3, 8, kPastLatency); }},
        Refusal{"FlagPipeNextEventFarAhead", [](Bytes& b) { setField(b, kCycle + 40, 8, kPastLatency); }},
        Refusal{"PReadyFarAhead", [](Bytes& b) { setField(b, 973 + 17, 8, kPastLatency); }},
        Refusal{"PReadyOfAMaskedSlotFarAhead",
                [](Bytes& b) {
                    setField(b, 973 + 16, 1, 0);  // slot 0: its flag clear, its mask bit set
                    setField(b, 973, 8, kPastLatency);
                    // 3 selects slots 0 and 1. Slot 0 is marked as not valid, so this case shows
                    // that the ready cycle of a slot is checked when just its mask bit is set.
                    setField(b, kTail + 2814, 4, 3);
                }},
        Refusal{"StoreReadyFarAhead", [](Bytes& b) { setField(b, kStore + 30 * 2, 8, kPastLatency); }},
        Refusal{"VfWriteReadyFarAhead", [](Bytes& b) { setField(b, kVfw + 35 * 15, 8, kPastLatency); }},
        Refusal{"ViWriteReadyFarAhead", [](Bytes& b) { setField(b, kViw + 22 * 4, 8, kPastLatency); }},
        Refusal{"AccWriteReadyFarAhead", [](Bytes& b) { setField(b, kAccw + 34 * 7, 8, kPastLatency); }},
        Refusal{"RingReadyFarAhead", [](Bytes& b) { setField(b, kRing + 44 * 5, 8, kPastLatency); }},
        Refusal{"AccPendingReadyFarAhead", [](Bytes& b) { setField(b, kTail + 2736, 8, kPastLatency); }},
        Refusal{"VfScoreboardFarAhead", [](Bytes& b) { setField(b, kTail + 8, 8, kPastLatency); }},
        Refusal{"ViScoreboardFarAhead", [](Bytes& b) { setField(b, kTail + 1024 + 8, 8, kPastLatency); }},
        Refusal{"AccScoreboardFarAhead", [](Bytes& b) { setField(b, kTail + 1152, 8, kPastLatency); }},
        Refusal{"MaxVfReadyFarAhead", [](Bytes& b) { setField(b, kCycle + 16, 8, kPastLatency); }},
        Refusal{"MaxViReadyFarAhead", [](Bytes& b) { setField(b, kCycle + 24, 8, kPastLatency); }},
        Refusal{"MaxAccReadyFarAhead", [](Bytes& b) { setField(b, kCycle + 32, 8, kPastLatency); }},
        Refusal{"EfuBusyFarAhead", [](Bytes& b) { setField(b, kCycle + 48, 8, kPastLatency); }},
        Refusal{"CycleAboveTheCeiling", [](Bytes& b) { setField(b, kCycle, 8, (uint64_t{1} << 62) + 1); }},
        Refusal{"TpcOutsideMicroMemory", [](Bytes& b) { setField(b, 613, 4, 0x4000); }},
        Refusal{"TpcNearTheTop", [](Bytes& b) { setField(b, 613, 4, 0xFFFFFFF8u); }}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The damaged transfers above differ from this sound one only in the field they break.
TEST(VuSaveState, AnOpenTransferWithItsTagUnfinishedLoads) {
    VectorUnit source(1);
    fillDistinct(source);
    Bytes b = saved(source);
    // 48 of 64 bytes are copied, so one more quadword step lands exactly on both the tag end and
    // the packet end.
    openTransfer(b, 48, 64, 64);
    VectorUnit target(1);
    size_t used = 0;
    ASSERT_TRUE(target.loadState(b.data(), b.size(), used));
    EXPECT_EQ(target.xgkickTagEnd, 64u);
}

// The counterpart of the refusals: values right at a limit must load, so a check written with the
// wrong comparison fails here. 65536 loads where 65537 is refused, and register 31 where 32 is.
TEST(VuSaveState, TheLimitsThemselvesLoad) {
    VectorUnit source(0);
    source.regs().tpc = 0xFF8;  // last pair of VU0's micro memory
    source.xgkickActive = 1;
    source.xgkickCopied = 65536;
    source.xgkickPacketEnd = 65536;
    source.xgkickTagEnd = 65536;
    source.xgkickCredit = 0xFFFFFFFFu;  // a credit is not a position
    source.vfWriteQueue[0].reg = 31;
    source.vfWriteQueue[0].mask = 15;
    source.viOldReg = 15;
    // All sixteen slots, the widest mask that fits; bit 16 is refused above. The next line does
    // the same for the two P slots.
    source.vfWriteQueueMask = 0xFFFF;
    source.pPipeMask = 3;
    // The cycle ceiling, and results due the longest latency past it.
    source.cycle = uint64_t{1} << 62;
    // A result may be due 54 cycles past the unit's own cycle even at the ceiling. The limit is
    // relative, so ready cycles above 1 << 62 are accepted.
    source.qPending = {source.cycle + 54, 0, 0, 1};
    source.pPipe[1].ready = source.cycle + 54;
    source.efuBusyUntil = source.maxVfReady = source.vfReadyCycle[31][3] = source.cycle + 54;
    Bytes b = saved(source);
    // The transfer is active, so all 65536 copied bytes are in the payload and L is at its own
    // maximum too.
    ASSERT_EQ(b.size(), 5140u + 65536);
    VectorUnit target(0);
    size_t used = 0;
    ASSERT_TRUE(target.loadState(b.data(), b.size(), used));
    EXPECT_EQ(saved(target), b);

    VectorUnit vu1(1);  // VU0's payload is VU0's only
    EXPECT_FALSE(vu1.loadState(b.data(), b.size(), used));
}

// A VU1 program with its machine and data memory, on one road.
struct Rig {
    FakeMachine machine;
    Bytes data = Bytes(0x4000);
    // The unit keeps a pointer to ops. Declared before vu, ops is destroyed after it, and a copied
    // Rig would leave its unit pointing at the ops of the first one.
    vugen::RoadOps ops;
    VectorUnit vu{1};
    explicit Rig(vugen::Road road = vugen::Road::Chosen) : ops(road) { vu.setStepperOps(&ops); }
    Bytes& micro() { return machine.micro[1]; }
    void start(uint32_t budget) {
        // The program starts at address 0 and runs within the given budget. A small budget leaves
        // it paused, and resume() then goes on with the same memory and machine.
        vu.startProgram(micro().data(), 0x4000, data.data(), 0x4000, nullptr, &machine, 0, 0, 0, budget);
    }
    void resume(uint32_t budget) {
        // No start address is passed: the unit goes on from its own state, which after a load is
        // the state in the payload.
        vu.continueProgram(micro().data(), 0x4000, data.data(), 0x4000, nullptr, &machine, 0, 0, budget);
    }
};

void loadKickProgram(Rig& r) {
    GifPacketBuilder g;
    GifTagFields first;
    // The packet has two tags. The first covers six A+D writes without EOP, 16 + 6 * 16 = 112
    // bytes, so a pause among them comes before the packet's end is known.
    first.nloop = 6;
    first.regs = {0xE};
    g.tag(first);
    for (int k = 0; k < 6; ++k) g.ad(GSReg::RGBAQ, 0x80000000u + k);
    GifTagFields last;
    last.nloop = 1;
    last.eop = true;
    last.regs = {0xE};
    g.tag(last).ad(GSReg::RGBAQ, 0x12345678);
    std::memcpy(&r.data[0x100], g.bytes.data(), g.bytes.size());
    // VI1 becomes 0x10, a quadword address: 0x10 * 16 = 0x100, where the packet was just copied.
    putPair(r.micro(), 0, iaddiu(1, 0, 0x10), kUNop);
    putPair(r.micro(), 1, xgkick(1), kUNop);
    putPair(r.micro(), 2, iaddiu(2, 0, 5), kUNop);
    putPair(r.micro(), 3, isubiu(2, 2, 1), kUNop);  // loop: 5 times
    // The target counts from the delay slot: 4 + 1 - 2 = 3, back to the decrement. The loop keeps
    // the program running while the transfer is under way.
    putPair(r.micro(), 4, ibne(2, 0, -2), kUNop);
    putPair(r.micro(), 5, kLNop, kUNop);
    putPair(r.micro(), 6, sq(XYZW, 0, 0, 0x20), kUNop | kE);
    putPair(r.micro(), 7, kLNop, kUNop);
    // The pairs were written straight into the byte array, so the version that marks a change of
    // micro memory is raised by hand.
    ++r.machine.version[1];
}

// On the stepper, the fast interpreter the unit picks for this program, and the precise one.
class VuSaveStateRoads : public testing::TestWithParam<vugen::Road> {};

TEST_P(VuSaveStateRoads, AProgramPausedInsideAnXgkickResumesAfterALoadAsWithoutTheSave) {
    const vugen::Road road = GetParam();
    // The reference: the same program on the same road without a pause. Its packet, cycle,
    // registers and data memory are what the resumed run has to match.
    Rig plain(road);
    loadKickProgram(plain);
    plain.start(0x10000);
    ASSERT_EQ(plain.machine.packets.size(), 1u);

    Rig paused(road);
    loadKickProgram(paused);
    // A budget of 6 stops the program in the middle of the transfer. The asserts below pin that
    // down, because a pause before or after the XGKICK would make the rest of the test prove
    // nothing about it.
    paused.start(6);
    ASSERT_TRUE(paused.vu.xgkickActive);
    ASSERT_EQ(paused.vu.xgkickPacketEnd, 0u);  // the EOP tag has not been read
    ASSERT_GT(paused.vu.xgkickCopied, 0u);
    Bytes b = saved(paused.vu);
    EXPECT_EQ(field(b, 2285, 4), paused.vu.xgkickCopied);
    EXPECT_EQ(b.size(), 5140u + paused.vu.xgkickCopied);

    Rig loaded(road);
    loadKickProgram(loaded);
    // Starting at 0x30, pair 6 at eight bytes a pair, runs just the store with the E bit and its
    // delay slot. It leaves the unit bound to this micro memory, so the load has a binding to
    // clear.
    loaded.data = paused.data;
    loaded.vu.startProgram(loaded.micro().data(), 0x4000, loaded.data.data(), 0x4000, nullptr, &loaded.machine, 0x30,
                           0, 0, 0x10000);  // bound and run once
    ASSERT_EQ(loaded.vu.decodedValid, 1);
    // Drops anything the first run sent, so the packet counted later can only come from the
    // resumed program.
    loaded.machine.packets.clear();
    size_t used = 0;
    ASSERT_TRUE(loaded.vu.loadState(b.data(), b.size(), used));
    // The payload carries no pointers. A loaded unit must forget the program and memory it was
    // bound to and take them again from the next call.
    EXPECT_EQ(loaded.vu.decodedValid, 0);
    EXPECT_EQ(loaded.vu.jitState().boundMicro, nullptr);
    EXPECT_EQ(loaded.vu.dataMem, nullptr);

    loaded.resume(0x10000);
    EXPECT_EQ(loaded.vu.decodedValid, 1);  // rebound though micro memory did not change
    ASSERT_EQ(loaded.machine.packets.size(), 1u);
    // The quadwords copied before the pause reach this unit through the payload, so equal bytes
    // show that the saved part and the rest join without a gap or a repeat.
    EXPECT_EQ(loaded.machine.packets[0].bytes, plain.machine.packets[0].bytes);
    // Equal cycles show that neither the pause nor the load adds time or loses a stall.
    EXPECT_EQ(loaded.vu.cycle, plain.vu.cycle);
    const VuRegisters& x = loaded.vu.regs();
    const VuRegisters& y = plain.vu.regs();
    EXPECT_EQ(std::memcmp(x.vf, y.vf, sizeof x.vf), 0);
    EXPECT_EQ(std::memcmp(x.vi, y.vi, sizeof x.vi), 0);
    EXPECT_EQ(x.tpc, y.tpc);
    EXPECT_EQ(x.cycleMirror, y.cycleMirror);
    EXPECT_EQ(x.statusFlag, y.statusFlag);
    EXPECT_EQ(loaded.data, plain.data);
}

// A unit is saved and resumed on the same road in each case; no case saves on one road and resumes
// on another.
INSTANTIATE_TEST_SUITE_P(Roads, VuSaveStateRoads,
                         testing::Values(vugen::Road::Stepper, vugen::Road::Chosen, vugen::Road::ForcedPrecise),
                         [](const testing::TestParamInfo<vugen::Road>& i) {
                             // GoogleTest needs unique names of letters and digits here. Without
                             // this function the cases would be listed by index.
                             return std::string(i.param == vugen::Road::Stepper  ? "Stepper"
                                                : i.param == vugen::Road::Chosen ? "FastInterpreter"
                                                                                 : "PreciseInterpreter");
                         });

}  // namespace

// The upper and lower instruction sets executed straight on a unit, the test encoder
// pinned to literal words, and the EFU chains against glibc's fmaf.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "tools/vu_encoder.h"
#include "tests/vu/vu_test_support.h"
#include "vu/vu_analysis.h"
#include "vu/vu_float_rules.h"

using namespace vutest;
using namespace vuenc;

namespace {

uint32_t fb(float f) { return vuBitsOf(f); }
constexpr uint32_t XY = X | Y;

// The other tests build their words with this encoder, so a field error shared by encoder and unit
// could cancel out there. Comparing with literal words rules that out.
TEST(Encoder, MatchesLiteralWords) {
    EXPECT_EQ(kUNop, 0x2FFu);
    // Extended code 0x30 with an empty destination mask: 0x30 >> 2 is 0x0C at bits 10..6, above
    // the fixed 0x3C.
    EXPECT_EQ(kLNop, 0x8000033Cu);
    // LQ.xyzw VF1, 2(VI3): dest 1111 at 24..21, ft 00001 at 20..16, is 0011 at 15..11, imm 2.
    EXPECT_EQ(lq(XYZW, 1, 3, 2), 0x01E11802u);
    // ADD.xyzw VF3, VF1, VF2: dest 1111, ft 00010, fs 00001, fd 00011, opcode 101000.
    EXPECT_EQ(add(XYZW, 3, 1, 2), 0x01E208E8u);
    // IBNE VI2, VI1, -2: opcode 0101001, it 0010, is 0001, imm11 11111111110.
    EXPECT_EQ(ibne(2, 1, -2), 0x52020FFEu);
    // A small immediate fits in the low eleven bits, so 24..21 stay clear. The next case fills
    // them.
    EXPECT_EQ(iaddiu(1, 0, 5), 0x10010005u);
    // IADDIU with imm15 0x7FFF: bits 14..11 of the immediate go to 24..21.
    EXPECT_EQ(iaddiu(1, 1, 0x7FFF), 0x11E10FFFu);
    // DIV Q, VF1.x, VF2.w: ftf 11 at 24..23, fsf 00, ft 2, fs 1, code 0x38 -> 01110 at 10..6 + 00.
    EXPECT_EQ(div(1, 0, 2, 3), 0x81820BBCu);
    // XGKICK VI1: code 0x6C -> 11011 at 10..6, 00 at 1..0.
    EXPECT_EQ(xgkick(1), 0x80000EFCu);
    // CLIP VF1, VF2: number 0x1F -> 00111 at 10..6, 11 at 1..0, opcode 0x3F.
    EXPECT_EQ(clip(1, 2), 0x01E209FFu);
}

// --- upper instructions ------------------------------------------------------------------

struct UpperCase {
    const char* name;
    // The extended forms that write a VF register name it in the ft field, so those rows pass 3 as
    // ft and their second operand column goes unread.
    uint32_t word;  // fs = 1, ft = 2, destination register 3 (or ACC)
    uint32_t fs[4], ft[4];
    uint32_t expect[4];
    // The lanes to compare are kept apart from the mask inside the word, so that a row with an
    // empty destination can still check that all four lanes kept their filler.
    uint32_t checkMask;
};
void PrintTo(const UpperCase& c, std::ostream* os) { *os << c.name; }

class Upper : public testing::TestWithParam<UpperCase> {};

// The filler 0x12345678 goes into VF3 before the run, which is what Dest0WritesNothing expects to
// find again. Rounding toward zero has to be set first because the integer to float rows depend on
// it.
TEST_P(Upper, StoresItsResult) {
    const UpperCase& c = GetParam();
    VectorUnit vu(1);
    MxcsrGuard rounding(0x6000);
    for (int k = 0; k < 4; ++k) {
        vu.regs().vf[1][k] = c.fs[k];
        vu.regs().vf[2][k] = c.ft[k];
        vu.regs().vf[3][k] = 0x12345678;
    }
    vu.executeUpper(c.word);
    EXPECT_EQ(vu.halted, 0);
    for (int k = 0; k < 4; ++k) {
        if (vuLaneSelected(c.checkMask, k)) {
            EXPECT_EQ(vu.regs().vf[3][k], c.expect[k]) << "lane " << k;
        }
    }
    // The compare family, the conversions and ABS never touch the flags.
    EXPECT_EQ(vu.flagPipeMask, 0u);
}

// Some rows worked through: 1.99 * 16 is 31.84 and truncates to 31; -0.5 * 16 is -8. 16777219 lies
// halfway between two singles, and rounding toward zero takes 16777218, where rounding to nearest
// would take 16777220. 2147483520 is the largest single below 2^31, so it converts exactly while
// 3.0e9 saturates. On a tie between +0 and -0 the second operand wins, whichever sign it has.
INSTANTIATE_TEST_SUITE_P(
    Table, Upper,
    testing::Values(
        UpperCase{"MaxTieGivesSecond", upper(0x2B, X, 3, 1, 2), {0}, {0x80000000u}, {0x80000000u}, X},
        UpperCase{"MiniTieGivesSecond", upper(0x2F, X, 3, 1, 2), {0x80000000u}, {0}, {0}, X},
        UpperCase{"MaxBcW", upper(0x13, XYZW, 3, 1, 2), {fb(1), fb(5), fb(-9), fb(3)}, {0, 0, 0, fb(3)},
                  {fb(3), fb(5), fb(3), fb(3)}, XYZW},
        UpperCase{"Ftoi0Saturates", upperExt(0x14, XYZW, 1, 3),
                  {fb(3.0e9f), fb(-3.0e9f), fb(2147483520.0f), fb(-1.5f)}, {0},
                  {0x7FFFFFFFu, 0x80000000u, 0x7FFFFF80u, 0xFFFFFFFFu}, XYZW},
        UpperCase{"Ftoi0OfInfinity", upperExt(0x14, X, 1, 3), {0x7F800000u}, {0}, {0x7FFFFFFFu}, X},
        UpperCase{"Ftoi4", upperExt(0x15, XY, 1, 3), {fb(1.99f), fb(-0.5f)}, {0}, {31u, 0xFFFFFFF8u}, XY},
        UpperCase{"Itof0RoundsTowardZero", upperExt(0x10, X, 1, 3), {16777219u}, {0}, {0x4B800001u}, X},
        UpperCase{"Itof12And15", upperExt(0x12, X, 1, 3), {4096u}, {0}, {fb(1.0f)}, X},
        UpperCase{"Itof15", upperExt(0x13, X, 1, 3), {static_cast<uint32_t>(-32768)}, {0}, {fb(-1.0f)}, X},
        UpperCase{"Abs", upperExt(0x1D, XY, 1, 3), {0xFF800000u, 0x80000001u}, {0}, {0x7F7FFFFFu, 0}, XY},
        UpperCase{"Dest0WritesNothing", upper(0x28, 0, 3, 1, 2), {fb(1)}, {fb(2)}, {0x12345678u, 0x12345678u, 0x12345678u, 0x12345678u}, XYZW}),
    [](const testing::TestParamInfo<UpperCase>& i) { return std::string(i.param.name); });

TEST(UpperFlags, ArithmeticQueuesFlagsEvenIntoVf0AndOpmsubClearsW) {
    VectorUnit vu(1);
    MxcsrGuard rounding(0x6000);
    vu.regs().vf[1][0] = fb(2.0f);
    vu.regs().vf[2][0] = fb(-2.0f);
    // A write to VF0 is dropped but its flags are not: 2 + -2 still queues Z for x. VF0 keeps its
    // constant 1 in w.
    vu.executeUpper(add(X, 0, 1, 2));  // 0 into VF0
    EXPECT_EQ(vu.regs().vf[0][0], 0u);
    EXPECT_EQ(vu.regs().vf[0][3], kVuOne);
    ASSERT_EQ(vu.flagPipeMask, 1u);
    EXPECT_EQ(vu.flagPipe[0].mac, 0x8u);  // Z of x
    EXPECT_EQ(vu.flagPipe[0].status, 1u);

    // A second unit starts with an empty flag pipe, so slot 0 again belongs to the instruction
    // under test.
    VectorUnit op(1);
    for (int k = 0; k < 4; ++k) {
        op.regs().vf[1][k] = fb(static_cast<float>(k + 1));  // 1 2 3 4
        op.regs().vf[2][k] = fb(static_cast<float>(k + 5));  // 5 6 7 8
        op.regs().acc[k] = fb(100.0f);
        op.regs().vf[3][k] = 0x12345678;
    }
    op.executeUpper(upper(0x2E, XYZW, 3, 1, 2));
    // The lanes are crossed: x uses fs.y and ft.z, y uses fs.z and ft.x, z uses fs.x and ft.y, and
    // the product is taken from ACC.
    EXPECT_EQ(op.regs().vf[3][0], fb(100.0f - 2.0f * 7.0f));
    EXPECT_EQ(op.regs().vf[3][1], fb(100.0f - 3.0f * 5.0f));
    EXPECT_EQ(op.regs().vf[3][2], fb(100.0f - 1.0f * 6.0f));
    EXPECT_EQ(op.regs().vf[3][3], 0u);
    ASSERT_EQ(op.flagPipeMask, 1u);
    EXPECT_EQ(op.flagPipe[0].mac, 0x1u);  // Z of w
    // The first run left 0 in w, so the filler is put back to show that a mask without w leaves
    // that lane alone.
    op.regs().vf[3][3] = 0x12345678;
    op.executeUpper(upper(0x2E, X | Y | Z, 3, 1, 2));
    EXPECT_EQ(op.regs().vf[3][3], 0x12345678u);
}

// The limit is the magnitude of ft.w, so -2 bounds the lanes at 2 in both directions. x = 3 is
// above it and sets bit 0, y = -3 is below -2 and sets bit 3, and z = 1 sets nothing, giving 0x09.
// Within a judgement the bits run +x, -x, +y, -y, +z, -z from the bottom.
TEST(UpperFlags, ClipJudgesRawBitsAgainstFtW) {
    VectorUnit vu(1);
    vu.regs().vf[1][0] = fb(3.0f);
    vu.regs().vf[1][1] = fb(-3.0f);
    vu.regs().vf[1][2] = fb(1.0f);
    vu.regs().vf[2][3] = fb(-2.0f);
    vu.executeUpper(clip(1, 2));
    EXPECT_EQ(vu.clipShadow & 0x3F, 0x09u);
    ASSERT_EQ(vu.flagPipeMask, 1u);
    EXPECT_EQ(vu.flagPipe[0].clip, 0x09u);

    VectorUnit tiny(1);
    // A zero limit does not make a denormal count as outside. Only y, the first pattern above
    // 0x007FFFFF, is judged larger, which gives 0x04.
    tiny.regs().vf[2][3] = 0;                // limit 0x007FFFFF
    tiny.regs().vf[1][0] = 0x00000001;       // tiny positive: no bit
    tiny.regs().vf[1][1] = 0x00800000;       // smallest normal: +y
    tiny.regs().vf[1][2] = 0x80000000;       // -0: no bit
    tiny.executeUpper(clip(1, 2) & ~(0xFu << 21));  // the dest mask plays no part
    EXPECT_EQ(tiny.clipShadow & 0x3F, 0x04u);
}

TEST(UpperReserved, CodesAreReportedAndExtended30IsSilent) {
    for (uint32_t word : {upper(0x30, XYZW, 3, 1, 2), upper(0x3B, XYZW, 3, 1, 2), upperExt(0x2B, XYZW, 1, 2),
                          upperExt(0x31, XYZW, 1, 2), upperExt(0x7F, XYZW, 1, 2)}) {
        // A new unit per word keeps the halt of an earlier word from satisfying the check for a
        // later one.
        VectorUnit vu(1);
        testing::internal::CaptureStderr();
        vu.executeUpper(word);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vu.halted, 1) << std::hex << word;
        EXPECT_NE(log.find("[VU1 reserved upper]"), std::string::npos) << log;
    }
    // Both words run on one unit, so neither may halt it or leave a flag entry behind.
    VectorUnit vu(1);
    vu.executeUpper(upperExt(0x30, XYZW, 1, 2));
    vu.executeUpper(kUNop);
    EXPECT_EQ(vu.halted, 0);
    EXPECT_EQ(vu.flagPipeMask, 0u);
}

// --- lower instructions ------------------------------------------------------------------

struct LowerRig {
    // The unit works on this buffer through a raw pointer, so the vector must not be resized and
    // the rig must outlive any use of vu. A new rig has zeroed memory.
    std::vector<uint8_t> data = std::vector<uint8_t>(0x4000);
    VectorUnit vu;
    explicit LowerRig(int unit = 1) : vu(unit) {
        vu.dataMem = data.data();
        vu.dataSize = static_cast<uint32_t>(data.size());
    }
    // The address is a byte offset with no wrapping or bounds check here; wrapping is the unit's
    // job, so a test must pass an offset inside the buffer.
    void putWord(uint32_t address, uint32_t v) { std::memcpy(&data[address], &v, 4); }
    uint32_t word(uint32_t address) const {
        uint32_t v;
        std::memcpy(&v, &data[address], 4);
        return v;
    }
    // Runs Q and P to completion.
    void land() { vu.advanceTo(vu.cycle + 100); }
};

TEST(Lower, LoadsWrapAndNeverWriteVf0) {
    LowerRig rig;
    for (int k = 0; k < 4; ++k) rig.putWord(0x3FF0 + 4 * k, 0x100 + k);
    // Offset -1 from VI0 is quadword -1, which wraps to the last one of the 0x4000-byte memory, at
    // 0x3FF0.
    rig.vu.executeLowerWord(lq(XYZW, 5, 0, -1));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(rig.vu.regs().vf[5][k], 0x100u + k);
    // The word at that address is 0x100, so reading 0 afterwards proves the load was dropped.
    rig.vu.executeLowerWord(lq(X, 0, 0, -1));
    EXPECT_EQ(rig.vu.regs().vf[0][0], 0u);
    // ILW with mask yz reads y; the low 16 bits, sign-extended.
    rig.putWord(0x14, 0x00018000);
    // Quadword 1 starts at 0x10, which puts y at 0x14. The set bit 16 must be discarded, leaving
    // 0x8000, which sign-extends to -32768.
    rig.vu.executeLowerWord(ilw(Y | Z, 2, 0, 1));
    EXPECT_EQ(rig.vu.regs().vi[2] & 0xFFFF, 0x8000u);
    EXPECT_EQ(static_cast<int32_t>(rig.vu.regs().vi[2]), -32768);
    // ISW writes VI zero-extended into the masked words.
    rig.vu.executeLowerWord(lower(0x05, X | W, 2, 0, 2));
    // VI2 holds 0xFFFF8000 after the load above, yet the stored word has a zero upper half. The y
    // word at 0x24 lies outside the mask and keeps its 0.
    EXPECT_EQ(rig.word(0x20), 0x8000u);
    EXPECT_EQ(rig.word(0x24), 0u);
    EXPECT_EQ(rig.word(0x2C), 0x8000u);
}

TEST(Lower, IntegerArithmeticWrapsAt16Bits) {
    LowerRig rig;
    rig.vu.regs().vi[1] = 1;
    // 1 + 0x7FFF is 0x8000, which crosses the signed 16-bit limit. Only the low half is compared
    // here.
    rig.vu.executeLowerWord(iaddiu(1, 1, 0x7FFF));
    EXPECT_EQ(rig.vu.regs().vi[1] & 0xFFFF, 0x8000u);
    rig.vu.executeLowerWord(iaddi(2, 0, -3));
    EXPECT_EQ(static_cast<int32_t>(rig.vu.regs().vi[2]), -3);
    rig.vu.executeLowerWord(iaddiu(0, 0, 7));  // VI0 stays 0
    EXPECT_EQ(rig.vu.regs().vi[0], 0u);
    // TOP is set wider than the ten bits the instruction delivers, so 0x7FF arrives as 0x3FF.
    rig.vu.regs().top = 0x7FF;
    rig.vu.executeLowerWord(lowerExt(0x68, 0, 3, 0));
    EXPECT_EQ(rig.vu.regs().vi[3], 0x3FFu);
}

TEST(Lower, BranchTargetsComeFromTheBranchPair) {
    LowerRig rig;
    rig.vu.regs().tpc = 0x100;
    // Micro addresses advance by 8 bytes per pair. The target is 0x100 + 8 + 4 * 8 = 0x128. The
    // link counts pairs and skips the delay slot: 0x100 / 8 + 2 = 0x22.
    rig.vu.executeLowerWord(bal(2, 4));
    EXPECT_EQ(rig.vu.regs().vi[2], 0x22u);
    EXPECT_EQ(rig.vu.regs().branchPending, 1);
    EXPECT_EQ(rig.vu.regs().branchTarget, 0x128u);
    // One more pair, the delay slot, still runs before the jump.
    EXPECT_EQ(rig.vu.regs().branchDelay, 1u);
    // Before address 0: masked into micro memory.
    LowerRig wrap;
    wrap.vu.regs().tpc = 0;
    wrap.vu.executeLowerWord(b(-2));
    // 0 + 8 - 2 * 8 is -8, and masked to 14 bits that is 0x3FF8.
    EXPECT_EQ(wrap.vu.regs().branchTarget, 0x3FF8u);
    // Not taken: nothing.
    LowerRig not_taken;
    not_taken.vu.regs().vi[1] = 1;
    not_taken.vu.executeLowerWord(ibeq(0, 1, 5));
    EXPECT_EQ(not_taken.vu.regs().branchPending, 0);
}

TEST(Lower, BranchesReadTheOldViOfThePairBefore) {
    LowerRig rig;
    rig.vu.regs().vi[1] = 5;
    // The saved value is planted by hand, as if the pair before had changed VI1 from 0 to 5. VI0
    // does not match the saved register and reads normally.
    rig.vu.viOldValid = 1;
    rig.vu.viOldReg = 1;
    rig.vu.viOldValue = 0;
    EXPECT_EQ(rig.vu.readViForBranch(1), 0u);
    EXPECT_EQ(rig.vu.readViForBranch(0), 0u);
    // The branch is taken only if the old 0 is compared with VI0. With the current 5 it would fall
    // through, so branchPending tells which value was read.
    rig.vu.executeLowerWord(ibeq(0, 1, 3));
    EXPECT_EQ(rig.vu.regs().branchPending, 1);
}

struct DivCase {
    const char* name;
    uint32_t word;
    uint32_t a, b;
    uint32_t q;
    uint32_t divFlags;
    uint32_t latency;
};
void PrintTo(const DivCase& c, std::ostream* os) { *os << c.name; }
class Division : public testing::TestWithParam<DivCase> {};

TEST_P(Division, GivesQAndItsFlags) {
    const DivCase& c = GetParam();
    LowerRig rig;
    MxcsrGuard rounding(0x6000);
    rig.vu.regs().vf[1][0] = c.a;
    rig.vu.regs().vf[2][3] = c.b;
    rig.vu.executeLowerWord(c.word);
    ASSERT_EQ(rig.vu.qPending.pending, 1);
    // The unit starts at cycle 0, so the ready cycle equals the latency.
    EXPECT_EQ(rig.vu.qPending.ready, c.latency);
    EXPECT_EQ(rig.vu.qPending.value, c.q);
    EXPECT_EQ(rig.vu.qPending.divFlags, c.divFlags);
    // The result waits in qPending until its ready cycle; advancing exactly that far must make it
    // visible in Q.
    rig.vu.advanceTo(c.latency);
    EXPECT_EQ(rig.vu.regs().q, c.q);
    // I and D land with their sticky copies.
    const uint32_t i = (c.divFlags >> 4) & 1, d = (c.divFlags >> 5) & 1;
    EXPECT_EQ(rig.vu.regs().statusFlag & 0xC30, i * 0x410 + d * 0x820);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Division,
    testing::Values(DivCase{"DivByZero", div(1, 0, 2, 3), fb(1), 0, 0x7F7FFFFFu, 0x20, 7},
                    DivCase{"DivNegByPlusZero", div(1, 0, 2, 3), fb(-1), 0, 0xFF7FFFFFu, 0x20, 7},
                    DivCase{"DivByMinusZero", div(1, 0, 2, 3), fb(1), 0x80000000u, 0xFF7FFFFFu, 0x20, 7},
                    DivCase{"ZeroByZero", div(1, 0, 2, 3), 0, 0, 0x7F7FFFFFu, 0x10, 7},
                    DivCase{"DivPlain", div(1, 0, 2, 3), fb(1), fb(3), 0x3EAAAAAAu, 0, 7},  // toward zero
                    DivCase{"SqrtOfMinus4", lowerScalar(0x39, 0, 0, 2, 3), 0, fb(-4), fb(2), 0x10, 7},
                    DivCase{"SqrtOfMinusZero", lowerScalar(0x39, 0, 0, 2, 3), 0, 0x80000000u, 0, 0, 7},
                    DivCase{"Rsqrt", rsqrt(1, 0, 2, 3), fb(1), fb(4), fb(0.5f), 0, 13},
                    DivCase{"RsqrtNegative", rsqrt(1, 0, 2, 3), fb(1), fb(-4), fb(0.5f), 0x10, 13},
                    DivCase{"RsqrtOfZero", rsqrt(1, 0, 2, 3), fb(-2), 0, 0xFF7FFFFFu, 0x20, 13},
                    DivCase{"RsqrtZeroOfZero", rsqrt(1, 0, 2, 3), 0, 0, 0x7F7FFFFFu, 0x10, 13}),
    [](const testing::TestParamInfo<DivCase>& i) { return std::string(i.param.name); });

struct EfuCase {
    const char* name;
    uint32_t ext;
    uint32_t lanes[4];
    // The lane read by the single-operand forms, for example 1 for y in EsqrtNegative. The sum and
    // length rows leave it 0 and take their lanes from the whole register.
    uint32_t fsf;
    uint32_t p;
    uint32_t latency;
};
void PrintTo(const EfuCase& c, std::ostream* os) { *os << c.name; }
class Efu : public testing::TestWithParam<EfuCase> {};

// P is checked on both sides of its ready cycle: one cycle early the register must still be 0,
// then it holds the result. The EFU itself counts as busy until one cycle before P lands, so the
// two numbers must stay one apart. MFP then copies P into the lanes of a VF register.
TEST_P(Efu, GivesPAfterItsLatency) {
    const EfuCase& c = GetParam();
    LowerRig rig;
    MxcsrGuard rounding(0x6000);
    for (int k = 0; k < 4; ++k) rig.vu.regs().vf[1][k] = c.lanes[k];
    rig.vu.executeLowerWord(efu(c.ext, 1, c.fsf));
    ASSERT_EQ(rig.vu.pPipeMask, 1u);
    EXPECT_EQ(rig.vu.pPipe[0].ready, c.latency);
    EXPECT_EQ(rig.vu.efuBusyUntil, c.latency - 1);
    rig.vu.advanceTo(c.latency - 1);
    EXPECT_EQ(rig.vu.regs().p, 0u);
    rig.vu.advanceTo(c.latency);
    EXPECT_EQ(rig.vu.regs().p, c.p);
    rig.vu.executeLowerWord(mfp(XYZW, 4));
    EXPECT_EQ(rig.vu.regs().vf[4][2], c.p);
}

// Zero and negative inputs have their own results: ERCPR of 0 is 0, unlike DIV, and the roots of
// -4 return -4 unchanged. ESADD skips w, so 1 + 4 + 9 = 14. EsumInItsOrder pins the order: adding
// x, y, z, w in turn loses both ones against 2^24 and ends at 0, while adding z and w first would
// give 1. The Erleng row subtracts one unit in the last place because 0.2f is rounded up.
INSTANTIATE_TEST_SUITE_P(
    Table, Efu,
    testing::Values(EfuCase{"Ercpr0", 0x7A, {0}, 0, 0, 12}, EfuCase{"ErcprQuarter", 0x7A, {fb(4)}, 0, fb(0.25f), 12},
                    EfuCase{"EsqrtNegative", 0x78, {0, fb(-4)}, 1, fb(-4), 12},
                    EfuCase{"Esqrt", 0x78, {0, 0, fb(9)}, 2, fb(3), 12},
                    EfuCase{"ErsqrtNegative", 0x79, {fb(-4)}, 0, fb(-4), 18},
                    EfuCase{"Eexp0", 0x7E, {0}, 0, fb(1.0f), 44}, EfuCase{"Eatan0", 0x7D, {0}, 0, 0x3F490FDBu, 54},
                    EfuCase{"EatanxyXZero", 0x74, {0, fb(1)}, 0, 0, 54},
                    EfuCase{"Esadd", 0x70, {fb(1), fb(2), fb(3), fb(100)}, 0, fb(14), 11},
                    EfuCase{"Ersadd0", 0x71, {0}, 0, 0, 18},
                    EfuCase{"Eleng", 0x72, {fb(3), fb(4), 0}, 0, fb(5), 18},
                    EfuCase{"Erleng", 0x73, {fb(3), fb(4), 0}, 0, fb(0.2f) - 1, 24},  // 1/5 toward zero
                    EfuCase{"EsumInItsOrder", 0x76, {fb(1), fb(16777216.0f), fb(1), fb(-16777216.0f)}, 0, 0, 12},
                    EfuCase{"Esin0", 0x7C, {0}, 0, 0, 29}),
    [](const testing::TestParamInfo<EfuCase>& i) { return std::string(i.param.name); });

// The three polynomial chains against the same chain written out with glibc's fmaf,
// under the unit's control word in both modes.
TEST(EfuChains, MatchGlibcFmaf) {
    const float pi4 = vuFloatOf(0x3F490FDBu);
    // The constants are given as bit patterns so that decimal conversion cannot shift a last bit.
    // Index 0 belongs to the lowest power, which is why the loops below start from the highest
    // index and count down.
    const uint32_t atanC[8] = {0x3F7FFFF5u, 0xBEAAA61Cu, 0x3E4C40A6u, 0xBE05FE6Du,
                               0x3DC577DFu, 0xBD6501C4u, 0x3CB31652u, 0xBB84D7E7u};
    const uint32_t sinC[4] = {0xBE2AAAA4u, 0x3C08873Eu, 0xB94FB21Fu, 0x362E9C14u};
    const uint32_t expC[6] = {0x3E7FFFA8u, 0x3D0007F4u, 0x3B29D3FFu, 0x3933E553u, 0x36B63510u, 0x353961ACu};
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> range(-4.0f, 4.0f);
    // The first control word only rounds toward zero; the second also flushes denormal results and
    // inputs, as in fast mode. The reference is computed inside the same guard because its
    // roundings must match the unit's step for step.
    for (uint32_t control : {0x6000u, 0xE040u}) {
        MxcsrGuard rounding(control);
        for (int n = 0; n < 500; ++n) {
            // In one draw out of ten the mask keeps the sign and mantissa but clears the exponent,
            // so the input is a denormal or a zero.
            const float v = (n % 10 == 0) ? vuFloatOf(rng() & 0x807FFFFFu) : range(rng);  // some denormals
            // The reference starts from the clamped value, while the register below receives the
            // raw v, so the unit has to do its own clamping to agree.
            const float x = vuFloatOf(clampVuFloat(vuBitsOf(v)));
            const float u = x * x;
            // The polynomial runs in x squared, one fused step per coefficient. A separate
            // multiply and add would round twice and could differ in the last bit, which the exact
            // comparison would catch.
            float a = fmaf(u, vuFloatOf(atanC[7]), vuFloatOf(atanC[6]));
            for (int k = 5; k >= 0; --k) a = fmaf(u, a, vuFloatOf(atanC[k]));
            a = fmaf(x, a, pi4);
            float s = fmaf(u, vuFloatOf(sinC[3]), vuFloatOf(sinC[2]));
            s = fmaf(u, s, vuFloatOf(sinC[1]));
            s = fmaf(u, s, vuFloatOf(sinC[0]));
            // The last multiplication by x is an ordinary one with its own rounding, unlike the
            // arctangent chain, which ends in a fused step.
            s = x * fmaf(u, s, 1.0f);
            float e = fmaf(x, vuFloatOf(expC[5]), vuFloatOf(expC[4]));
            for (int k = 3; k >= 0; --k) e = fmaf(x, e, vuFloatOf(expC[k]));
            e = fmaf(x, e, 1.0f);
            // Squaring the square fixes where the roundings fall; multiplying by e three times
            // could give another last bit.
            const float e4 = (e * e) * (e * e);
            // A zero denominator expects the positive maximum directly. Otherwise the quotient is
            // clamped like the other two results.
            const uint32_t expWant = e4 == 0.0f ? 0x7F7FFFFFu : clampVuFloat(vuBitsOf(1.0f / e4));
            const struct {
                uint32_t ext, want;
            } cases[3] = {{0x7D, clampVuFloat(vuBitsOf(a))}, {0x7C, clampVuFloat(vuBitsOf(s))}, {0x7E, expWant}};
            for (const auto& c : cases) {
                // With a new rig per operation the result is in slot 0 and the EFU is idle. The
                // value is read from the pipe directly, so no cycles need to pass.
                LowerRig rig;
                rig.vu.regs().vf[1][0] = vuBitsOf(v);
                rig.vu.executeLowerWord(efu(c.ext, 1, 0));
                ASSERT_EQ(rig.vu.pPipeMask, 1u);
                EXPECT_EQ(rig.vu.pPipe[0].value, c.want) << std::hex << c.ext << " v=" << vuBitsOf(v);
            }
        }
    }
}

TEST(Lower, RandomRegister) {
    LowerRig rig;
    rig.vu.regs().vf[1][1] = 0x40490FDBu;
    // RINIT keeps only the 23 mantissa bits and sets the exponent of 1.0: 0x40490FDB gives
    // 0x490FDB, and with 0x3F800000 that is 0x3FC90FDB.
    rig.vu.executeLowerWord(lowerScalar(0x42, 1, 1, 0, 0));  // RINIT R, VF1.y
    rig.vu.executeLowerWord(lowerExt(0x41, XYZW, 2, 0));     // RGET
    for (int k = 0; k < 4; ++k) EXPECT_EQ(rig.vu.regs().vf[2][k], 0x3FC90FDBu);
    // With bits 22 and 4 both clear the feedback is 0, so the mantissa 1 simply shifts to 2. The
    // new value goes to both R and the destination.
    rig.vu.regs().r = 0x3F800001u;
    rig.vu.executeLowerWord(lowerExt(0x40, X, 3, 0));  // RNEXT
    EXPECT_EQ(rig.vu.regs().r, 0x3F800002u);
    EXPECT_EQ(rig.vu.regs().vf[3][0], 0x3F800002u);
    rig.vu.regs().r = 0x3FC00010u;  // bit 22 and bit 4 set: feedback 0
    rig.vu.executeLowerWord(lowerExt(0x40, X, 3, 0));
    // The two set bits cancel in the exclusive or. Bit 22 is shifted out of the mantissa and bit 4
    // moves to bit 5, leaving 0x20.
    EXPECT_EQ(rig.vu.regs().r, 0x3F800020u);
    rig.vu.regs().vf[4][0] = 0xFFFFFFFFu;
    rig.vu.executeLowerWord(lowerScalar(0x43, 4, 0, 0, 0));  // RXOR
    // An all-ones operand inverts the 23 mantissa bits only; the exponent part must stay at 0x3F8.
    EXPECT_EQ(rig.vu.regs().r, 0x3F800000u | (~0x3F800020u & 0x7FFFFFu));
}

TEST(Lower, MoveMr32MtirMfir) {
    LowerRig rig;
    for (int k = 0; k < 4; ++k) rig.vu.regs().vf[1][k] = 0x10 + k;
    // MR32 rotates the lanes by one: x takes y, and w takes the old x.
    rig.vu.executeLowerWord(lowerExt(0x31, XYZW, 2, 1));  // MR32
    EXPECT_EQ(rig.vu.regs().vf[2][0], 0x11u);
    EXPECT_EQ(rig.vu.regs().vf[2][3], 0x10u);
    rig.vu.regs().vf[1][2] = 0x0001FFFE;
    rig.vu.executeLowerWord(lowerScalar(0x3C, 1, 2, 5, 0));  // MTIR VI5, VF1.z
    // Only the low half 0xFFFE of the lane is taken, and it is sign-extended to -2. The 1 in bit
    // 16 is there to show that it is dropped.
    EXPECT_EQ(static_cast<int32_t>(rig.vu.regs().vi[5]), -2);
    rig.vu.executeLowerWord(lowerExt(0x3D, Y, 6, 5));  // MFIR.y VF6, VI5
    // The sign extension carries over into the full 32-bit lane, and x stays 0 because the mask
    // names y alone.
    EXPECT_EQ(rig.vu.regs().vf[6][1], 0xFFFFFFFEu);
    EXPECT_EQ(rig.vu.regs().vf[6][0], 0u);
}

TEST(Lower, ReservedWordsAreReported) {
    LowerRig rig;
    testing::internal::CaptureStderr();
    // Capturing must begin before the call, because the report is written while the word executes.
    // The log has to name the offending word itself.
    rig.vu.executeLowerWord(0x82000000u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.vu.halted, 1);
    EXPECT_NE(log.find("[VU1 reserved lower]"), std::string::npos) << log;
    EXPECT_NE(log.find("instruction=0x82000000"), std::string::npos) << log;
    // On VU0 MFP, XGKICK, WAITP and the EFU operations are reserved; on VU1 they are not.
    for (uint32_t word : {mfp(XYZW, 1), xgkick(1), kWaitp, efu(0x70, 1, 0), efu(0x7E, 1, 0), efu(0x74, 1, 0)}) {
        // The second argument is the unit number. The same word is analyzed for both units, so the
        // answer has to depend on it and not on the encoding alone.
        EXPECT_EQ(analyzeLowerOp(word, 0).reserved, 1) << std::hex << word;
        EXPECT_EQ(analyzeLowerOp(word, 1).reserved, 0) << std::hex << word;
    }
    // These encodings are reserved even on VU1. They cover a bad major opcode as well as unused
    // function and extended codes, so more than one decoding level is tested.
    for (uint32_t word : {0x82000000u, lowerFn(0x33, 0, 0, 0), lower(0x02, 0, 0, 0, 0), lowerExt(0x77, 0, 0, 0)})
        EXPECT_EQ(analyzeLowerOp(word, 1).reserved, 1) << std::hex << word;
}

}  // namespace
